// Where the file tools put what they make, through the real program (headless host): two moves, or a move
// and a create_file, onto one free name at once; a name that create_file takes while a copy or a move to
// another volume is still writing, under each conflict rule; a copy cut by the program's end; an
// extraction that fails in folders it made on the way.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "tool_program.hpp"

namespace nuvra::landing_process {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

std::string content_of(const stdfs::path& path) { return fs::read_file(path).value_or("<none>"); }

void put_file(const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    ASSERT_TRUE(fs::write_file(path, bytes)) << path;
}

// The two calls, started together on two threads; their answers in the same order.
std::pair<Json, Json> at_once(const std::function<Json()>& first, const std::function<Json()>& second) {
    std::latch start(2);
    Json one, two;
    std::thread other([&] {
        start.arrive_and_wait();
        two = second();
    });
    start.arrive_and_wait();
    one = first();
    other.join();
    return {one, two};
}

// Calls `first_read` once, on a thread of its own, as soon as a file in `folder` is first read.
class FirstRead {
  public:
    FirstRead(const stdfs::path& folder, std::function<void()> first_read)
        : first_read_(std::move(first_read)),
          watch_(folder, IN_ACCESS, [this](const std::string&, std::uint32_t) {
              if (!seen_.exchange(true)) first_read_();
          }) {}

  private:
    std::function<void()> first_read_;
    std::atomic<bool> seen_{false};
    test::EntryWatch watch_;  // last: it calls back until it goes
};

// Two moves of two different files onto one free name, both with conflict "error", at once, round after
// round (and the same with "rename", which moves alike): one is put in place, the other refused, and its
// file stays where it was. No file is ever replaced and lost.
TEST(LandingProcess, TwoMovesOntoOneFreeNameKeepBothFiles) {
    test::ToolProgram run("landing");
    for (const char* op : {"move", "rename"}) {
        for (int round = 0; round < 150; ++round) {
            SCOPED_TRACE(fmt::format("{} round {}", op, round));
            const stdfs::path dir = run.shop / fmt::format("{}-{}", op, round);
            put_file(dir / "a.txt", "A");
            put_file(dir / "b.txt", "B");
            const stdfs::path to = dir / "to.txt";
            const auto move = [&](const char* name) {
                return [&, name] {
                    return run.file_tool({{"operation", op},
                                          {"source", (dir / name).string()},
                                          {"destination", to.string()},
                                          {"conflict", "error"}});
                };
            };
            const auto [a, b] = at_once(move("a.txt"), move("b.txt"));
            ASSERT_NE(a["ok"], b["ok"]) << a.dump() << "\n" << b.dump();
            const bool a_moved = a["ok"] == true;
            EXPECT_EQ((a_moved ? b : a)["error"], "destination already exists: " + to.string());
            EXPECT_EQ(content_of(to), a_moved ? "A" : "B");
            EXPECT_EQ(content_of(dir / (a_moved ? "b.txt" : "a.txt")), a_moved ? "B" : "A");
            EXPECT_EQ(test::names_in(dir).size(), 2u);
        }
    }
    EXPECT_FALSE(stdfs::exists(run.home.path() / ".local/share/Trash"));
}

// A move and a create_file onto one free name, both with conflict "error", at once, round after round:
// exactly one of them takes the name; the other is refused, and a refused move leaves its file in place.
TEST(LandingProcess, AMoveAndACreateFileOntoOneFreeNameKeepBothContents) {
    test::ToolProgram run("landing");
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const stdfs::path dir = run.shop / fmt::format("r{}", round);
        put_file(dir / "moved.txt", "MOVED");
        const stdfs::path to = dir / "to.txt";
        const auto [moved, created] = at_once(
            [&] {
                return run.file_tool({{"operation", "move"},
                                      {"source", (dir / "moved.txt").string()},
                                      {"destination", to.string()},
                                      {"conflict", "error"}});
            },
            [&] {
                return run.file_tool({{"operation", "create_file"},
                                      {"destination", to.string()},
                                      {"content", "CREATED"},
                                      {"conflict", "error"}});
            });
        ASSERT_NE(moved["ok"], created["ok"]) << moved.dump() << "\n" << created.dump();
        const bool move_won = moved["ok"] == true;
        EXPECT_EQ((move_won ? created : moved)["error"], "destination already exists: " + to.string());
        EXPECT_EQ(content_of(to), move_won ? "MOVED" : "CREATED");
        if (move_won) {
            EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"to.txt"});
        } else {
            EXPECT_EQ(content_of(dir / "moved.txt"), "MOVED");
        }
    }
}

// A folder of its own on another volume (tmpfs), removed with the object; nothing when there is none.
class OtherVolume {
  public:
    explicit OtherVolume(const stdfs::path& here) {
        struct stat shm {}, home {};
        if (::stat("/dev/shm", &shm) != 0 || ::stat(here.c_str(), &home) != 0 || shm.st_dev == home.st_dev)
            return;
        char folder[] = "/dev/shm/nuvra-landing-XXXXXX";
        if (::mkdtemp(folder) != nullptr) path_ = folder;
    }
    ~OtherVolume() {
        std::error_code ec;
        if (path_) stdfs::remove_all(*path_, ec);
    }
    OtherVolume(const OtherVolume&) = delete;
    OtherVolume& operator=(const OtherVolume&) = delete;

    const std::optional<stdfs::path>& path() const { return path_; }

  private:
    std::optional<stdfs::path> path_;
};

// A copy, and a move to another volume (a copy, then the source to the Trash), still writing when a
// create_file takes their destination's free name: under "error" the call is refused, under "skip" it is
// left undone, under "rename" it lands on the next free name; create_file's file is never replaced, and
// a refused or skipped move keeps its source. Where the copy ended before create_file came, the file is
// doubled and the round tried again.
TEST(LandingProcess, ANameTakenWhileACopyIsWrittenIsNeverReplaced) {
    test::ToolProgram run("landing");
    const OtherVolume other(run.shop);
    if (other.path()) {
        ASSERT_EQ(run.program.call("authorize_file_root", {{"path", other.path()->string()}})["ok"], true);
    }
    const stdfs::path trash = run.home.path() / ".local/share/Trash/files";
    int round = 0;
    for (const char* op : {"copy", "move"}) {
        if (std::string_view(op) == "move" && !other.path()) {
            ADD_FAILURE() << "no other volume (tmpfs /dev/shm) to move to";
            continue;
        }
        const stdfs::path into = std::string_view(op) == "copy" ? run.shop : *other.path();
        for (const char* rule : {"error", "skip", "rename"}) {
            bool shown = false;
            for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
                SCOPED_TRACE(fmt::format("{} with {}, attempt {}", op, rule, attempt));
                // A move of an attempt before, which took the name first, put its source in the Trash.
                std::error_code ec;
                stdfs::remove_all(run.home.path() / ".local/share/Trash", ec);
                const stdfs::path from = run.shop / fmt::format("from{}", round);
                const stdfs::path dir = into / fmt::format("to{}", round++);
                const stdfs::path to = dir / "big.bin";
                stdfs::create_directories(from);
                stdfs::create_directories(dir);
                const std::string bytes(std::size_t{32} << (20 + attempt), 'x');
                put_file(from / "big.bin", bytes);

                Json created;
                Json done;
                {
                    const FirstRead taker(from, [&] {
                        created = run.file_tool({{"operation", "create_file"},
                                                 {"destination", to.string()},
                                                 {"content", "THEIRS"},
                                                 {"conflict", "error"}});
                    });
                    done = run.file_tool({{"operation", op},
                                          {"source", (from / "big.bin").string()},
                                          {"destination", to.string()},
                                          {"conflict", rule}});
                }
                shown = created["ok"] == true;
                if (!shown) {
                    // The copy took the name first: create_file found it taken.
                    EXPECT_EQ(done["ok"], true) << done.dump();
                    EXPECT_EQ(created["error"], "destination already exists: " + to.string());
                    EXPECT_TRUE(content_of(to) == bytes);
                    continue;
                }
                EXPECT_EQ(content_of(to), "THEIRS");
                const std::string_view ruled = rule;
                if (ruled == "error") {
                    EXPECT_EQ(done["error"], "destination already exists: " + to.string());
                } else {
                    ASSERT_EQ(done["ok"], true) << done.dump();
                    EXPECT_EQ(done["value"]["skipped"], ruled == "skip");
                }
                if (ruled == "rename") {
                    const stdfs::path renamed = dir / "big (1).bin";
                    EXPECT_EQ(done["value"]["paths"][1], renamed.string());
                    EXPECT_TRUE(content_of(renamed) == bytes);
                    EXPECT_EQ(test::names_in(dir), (std::vector<std::string>{"big (1).bin", "big.bin"}));
                } else {
                    EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"big.bin"});
                }
                // The source goes only where a move put its copy in place.
                const bool source_kept = std::string_view(op) == "copy" || ruled != "rename";
                EXPECT_EQ(stdfs::exists(from / "big.bin"), source_kept);
                if (source_kept) {
                    EXPECT_TRUE(content_of(from / "big.bin") == bytes);
                }
                EXPECT_EQ(stdfs::exists(trash / "big.bin"), !source_kept);
            }
            EXPECT_TRUE(shown) << op << " with " << rule << ": every copy ended before create_file came";
        }
    }
}

// A copy of a large file, and of a folder holding one, with the program killed (SIGKILL) while it copies:
// nothing stands under the destination's name, nor under the file's inside the folder copy.
TEST(LandingProcess, ACopyCutByTheProgramsEndLeavesNothingUnderItsName) {
    for (const bool folder : {false, true}) {
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            SCOPED_TRACE(fmt::format("{} copy, attempt {}", folder ? "folder" : "file", attempt));
            auto run = std::make_unique<test::ToolProgram>("landing");
            const stdfs::path from = run->shop / "S";
            stdfs::create_directories(from);
            put_file(from / "big.bin", "");
            stdfs::resize_file(from / "big.bin", std::uintmax_t{512} << (20 + attempt));
            const stdfs::path out = run->shop / "out";
            stdfs::create_directories(out);
            const stdfs::path source = folder ? from : from / "big.bin";
            const stdfs::path to = out / (folder ? "S-copy" : "big.bin");

            const pid_t pid = run->program.pid();
            std::atomic<bool> answered{false};
            {
                const FirstRead killer(from, [pid] { ::kill(pid, SIGKILL); });
                try {
                    const Json done = run->file_tool(
                        {{"operation", "copy"}, {"source", source.string()}, {"destination", to.string()}});
                    answered = done["ok"] == true;
                } catch (const std::exception&) {
                    // The program ended while it copied: no answer.
                }
            }
            run->program.kill_now();
            shown = !answered;
            if (!shown) continue;
            if (folder) {
                EXPECT_EQ(test::names_in(to), std::vector<std::string>{});
            } else {
                EXPECT_EQ(test::names_in(out), std::vector<std::string>{});
            }
        }
        EXPECT_TRUE(shown) << "every copy ended before the program was killed";
    }
}

// A ZIP of stored entries whose last entry has one byte of its content flipped: its checksum fails when it
// is read, after the others were written.
void write_damaged_zip(const stdfs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    const std::pair<const char*, std::string_view> entries[] = {
        {"a.txt", "first entry"}, {"sub/b.txt", "second entry"}, {"c.txt", "LAST-ENTRY-CONTENT"}};
    for (const auto& [name, bytes] : entries) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name, source, 0);
        ASSERT_GE(index, 0);
        ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
    std::string bytes = *fs::read_file(path);
    const std::size_t at = bytes.find("LAST-ENTRY-CONTENT");
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x01;
    ASSERT_TRUE(fs::write_file(path, bytes));
}

// An extraction that fails on its last entry ("CRC error") into nested folders it makes on the way removes
// them all with what it wrote; a folder that was there before stays, with what it held.
TEST(LandingProcess, AFailingExtractionRemovesTheFoldersItMade) {
    test::ToolProgram run("landing");
    write_damaged_zip(run.shop / "damaged.zip");
    put_file(run.shop / "kept" / "mine.txt", "mine");
    const struct {
        stdfs::path destination;
        stdfs::path checked;
        std::vector<std::string> left;
    } cases[] = {
        {run.shop / "e" / "n1" / "n2" / "ext", run.shop, {"damaged.zip", "kept"}},
        {run.shop / "kept" / "n1" / "ext", run.shop / "kept", {"mine.txt"}},
        {run.shop / "kept" / "ext", run.shop / "kept", {"mine.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const Json done = run.data_tool({{"operation", "archive_extract"},
                                         {"source", (run.shop / "damaged.zip").string()},
                                         {"destination", c.destination.string()}});
        EXPECT_EQ(done["error"], "data I/O failed: CRC error") << done.dump();
        EXPECT_EQ(test::names_in(c.checked), c.left);
    }
    EXPECT_EQ(content_of(run.shop / "kept" / "mine.txt"), "mine");
}

}  // namespace
}  // namespace nuvra::landing_process
