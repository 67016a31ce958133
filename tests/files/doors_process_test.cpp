// Every door that reads or writes a user's file or folder, through the real program (headless host): names
// and folders swapped with links while they are read, copied, listed, searched, moved, trashed and packed,
// destination folders swapped with links while tools write there, a folder met twice in a copy, kernel
// files bound or mounted behind attachment rows, pipes and devices where files should be, and a preview of
// a gigabyte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "library/document_fixture.hpp"
#include "office/pdf_fixture.hpp"
#include "support/bytes_read.hpp"
#include "support/server_thread.hpp"
#include "tool_program.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kOutsideText = "OUTSIDE-THE-ROOTS";
constexpr std::string_view kOutsidePlace = "该文件不在Nuvra管理的目录中，已拒绝访问。";

// The program with an authorized folder "shop" and every file and data tool granted to the copywriter;
// `launcher` runs it (a namespace of its own), `env` goes into its environment.
class Doors : public test::ToolProgram {
  public:
    explicit Doors(std::vector<std::string> launcher = {}, std::vector<process::EnvChange> env = {})
        : ToolProgram("doors", std::move(launcher), std::move(env)),
          workspaces(stdfs::canonical(home.path()) / "Library/Application Support/OrvaneEcommerceAssistant/workspaces") {}

    // A new user message holding attachments that each name a local file: {id, kind, name, path}.
    void save_attachments(const std::vector<std::array<std::string, 4>>& files) {
        if (messages++ == 0) {
            EXPECT_EQ(program.call("save_expert", {{"expert", {{"id", "e1"}, {"name", "店长"}, {"role", "运营"}, {"description", ""},
                                                              {"avatarLabel", "店"}, {"status", "ready"}}}})["ok"],
                      true);
            EXPECT_EQ(program.call("save_conversation", {{"conversation", {"c1", "e1", "t", 0, 0, false}}})["ok"], true);
        }
        Json rows = Json::array();
        for (const auto& [id, kind, name, path] : files) {
            const std::string mime = kind == "image" ? "image/png" : kind == "video" ? "video/mp4" : "text/plain";
            rows.push_back({{"id", id}, {"kind", kind}, {"name", name}, {"mimeType", mime}, {"sizeBytes", 0},
                            {"cacheState", "metadata_only"}, {"downloadStatus", "complete"}, {"loadPolicy", "thumbnail"},
                            {"pinned", false}, {"createdAtMs", 1}, {"localPath", path}});
        }
        const Json saved =
            program.call("save_message", {{"message", {{"id", "m" + std::to_string(messages)}, {"conversationId", "c1"},
                                                       {"role", "user"}, {"kind", "text"}, {"content", "看看"}, {"status", "sent"},
                                                       {"createdAtMs", 1 + messages}, {"attachments", rows}}}});
        EXPECT_EQ(saved["ok"], true) << saved.dump();
    }

    std::uint64_t bytes_read() const { return test::bytes_read(std::to_string(program.pid())); }

    const stdfs::path workspaces;
    int messages = 0;
};

// Runs `calls` on `threads` threads at once, each call numbered.
void at_once(int threads, int calls, const std::function<void(int)>& call) {
    std::atomic<int> next{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&] {
            for (int n = next++; n < calls; n = next++) call(n);
        });
    for (auto& thread : running) thread.join();
}

// A name that swaps places with a link to a file outside the roots, over and over, and a folder that swaps
// places with a link to a folder outside, while the file tools and previews read them: what they answer
// is the file inside or a refusal, never the file outside.
TEST(DoorsProcess, ANameSwappedWithALinkNeverReadsTheFileOutside) {
    Doors doors;
    const stdfs::path outside = stdfs::canonical(doors.home.path()) / "outside";
    stdfs::create_directories(outside / "folder");
    ASSERT_TRUE(fs::write_file(outside / "secret.txt", std::string(kOutsideText)));
    ASSERT_TRUE(fs::write_file(outside / "folder" / "note.txt", std::string(kOutsideText)));
    ASSERT_TRUE(fs::write_file(doors.shop / "note.txt", "inside"));
    stdfs::create_symlink(outside / "secret.txt", doors.shop / "note-link");
    stdfs::create_directories(doors.shop / "folder");
    ASSERT_TRUE(fs::write_file(doors.shop / "folder" / "note.txt", "inside"));
    stdfs::create_directory_symlink(outside / "folder", doors.shop / "folder-link");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // At the lowest priority, giving way at every turn: it takes only the time no one else wants.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        const auto exchange = [](const stdfs::path& a, const stdfs::path& b) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        };
        while (!stop) {
            exchange(doors.shop / "note.txt", doors.shop / "note-link");
            exchange(doors.shop / "folder", doors.shop / "folder-link");
            std::this_thread::yield();
        }
    });
    const std::string names[] = {(doors.shop / "note.txt").string(), (doors.shop / "folder" / "note.txt").string()};
    std::atomic<int> read_inside{0};
    std::atomic<int> leaked{0};
    at_once(4, 400, [&](int n) {
        const std::string& source = names[n % 2];
        const Json answer = n % 4 < 2 ? doors.file_tool({{"operation", "read_text"}, {"source", source}})
                                      : doors.data_tool({{"operation", "document_preview"}, {"source", source}});
        const std::string text = answer.dump();
        if (text.find(kOutsideText) != std::string::npos) ++leaked;
        if (text.find("inside") != std::string::npos && answer["ok"] == true) ++read_inside;
    });
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(read_inside, 0);  // the reads went on while the names moved
}

// A folder that swaps places with a link to a folder outside the roots, over and over, while copies,
// listings, searches, moves, trashing and packing of it run: each works on the folder inside or is
// refused, no name, size or byte of the folder outside ever shows in an answer, a copy, an archive, a
// moved or a trashed file, and nothing outside is moved or trashed.
TEST(DoorsProcess, AFolderSwappedWithALinkNeverShowsTheFolderOutside) {
    Doors doors;
    const stdfs::path outside = stdfs::canonical(doors.home.path()) / "elsewhere";
    const std::string secret(4242, 'S');  // a size no file inside has
    const stdfs::path folder = doors.shop / "folder";
    constexpr int kMoves = 60;
    for (const stdfs::path& at : {folder / "sub", outside / "folder" / "secret-sub"})
        stdfs::create_directories(at);
    ASSERT_TRUE(fs::write_file(folder / "note.txt", "inside"));
    ASSERT_TRUE(fs::write_file(folder / "sub" / "deep.txt", "inside"));
    ASSERT_TRUE(fs::write_file(outside / "folder" / "secret-note.txt", secret));
    ASSERT_TRUE(fs::write_file(outside / "folder" / "secret-sub" / "secret-deep.txt", secret));
    // Files of one name on both sides, to move and to trash.
    for (int n = 0; n < kMoves; ++n)
        for (const char* name : {"m{}.txt", "t{}.txt"}) {
            ASSERT_TRUE(fs::write_file(folder / fmt::format(fmt::runtime(name), n), "inside"));
            ASSERT_TRUE(fs::write_file(outside / "folder" / fmt::format(fmt::runtime(name), n), secret));
        }
    stdfs::create_directory_symlink(outside / "folder", doors.shop / "folder-link");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        while (!stop) {
            ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, (doors.shop / "folder-link").c_str(),
                        RENAME_EXCHANGE);
            std::this_thread::yield();
        }
    });
    std::atomic<int> leaked{0};
    std::atomic<int> answered{0};
    at_once(4, 6 * kMoves, [&](int n) {
        const std::string source = folder.string();
        Json answer;
        switch (n % 6) {
            case 0:
                answer =
                    doors.file_tool({{"operation", "copy"},
                                     {"source", source},
                                     {"destination", (doors.shop / "copies" / std::to_string(n)).string()}});
                break;
            case 1:
                answer = doors.file_tool({{"operation", "list"}, {"source", source}});
                break;
            case 2:
                answer = doors.file_tool({{"operation", "search"}, {"source", source}, {"query", "."}});
                break;
            case 3:
                answer = doors.file_tool(
                    {{"operation", "move"},
                     {"source", (folder / fmt::format("m{}.txt", n / 6)).string()},
                     {"destination", (doors.shop / "moved" / fmt::format("m{}.txt", n / 6)).string()}});
                break;
            case 4:
                answer = doors.file_tool(
                    {{"operation", "trash"}, {"source", (folder / fmt::format("t{}.txt", n / 6)).string()}});
                break;
            case 5:
                answer = doors.data_tool(
                    {{"operation", "archive_create"},
                     {"sources", {source}},
                     {"destination", (doors.shop / "zips" / fmt::format("{}.zip", n)).string()}});
                break;
        }
        const std::string text = answer.dump();
        if (text.find("secret") != std::string::npos || text.find("4242") != std::string::npos) ++leaked;
        if (answer["ok"] == true) ++answered;
    });
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(answered, 0);  // the tools went on while the folder moved
    for (const auto& item : stdfs::recursive_directory_iterator(doors.home.path())) {
        if (fs::is_inside(item.path(), outside)) continue;
        EXPECT_EQ(item.path().filename().string().find("secret"), std::string::npos) << item.path();
        if (item.is_regular_file()) {
            const std::string bytes = *fs::read_file(item.path());
            EXPECT_TRUE(bytes != secret && bytes.find("secret-") == std::string::npos) << item.path();
        }
    }
    for (int n = 0; n < kMoves; ++n)
        for (const char* name : {"m{}.txt", "t{}.txt"})
            EXPECT_TRUE(fs::read_file(outside / "folder" / fmt::format(fmt::runtime(name), n)) == secret)
                << name << n;
}

// Every item below `top` (links not followed) by its path below it: a file with its content, a folder as
// "/", a link as "-> " and where it leads.
std::map<std::string, std::string> tree_of(const stdfs::path& top) {
    std::map<std::string, std::string> items;
    for (const auto& item : stdfs::recursive_directory_iterator(top)) {
        const std::string below = item.path().lexically_relative(top).string();
        if (item.is_symlink())
            items[below] = "-> " + stdfs::read_symlink(item.path()).string();
        else if (item.is_directory())
            items[below] = "/";
        else
            items[below] = fs::read_file(item.path()).value_or("unreadable");
    }
    return items;
}

// The folder that destinations name ("top/mid") and its parent each swap places with a link to the same
// folder outside the roots, over and over, while moves, copies (of files and folders, and onto existing
// files with "overwrite"), create_file, csv_write, packings, large extractions and extractions that fail at
// their last entry write there: each writes inside or is refused, a failed extraction leaves nothing of
// itself wherever its folder went, and nothing outside is written, replaced, trashed or removed.
TEST(DoorsProcess, ADestinationSwappedWithALinkNeverWritesOutside) {
    Doors doors;
    const stdfs::path outside = stdfs::canonical(doors.home.path()) / "elsewhere";
    const stdfs::path src = doors.shop / "src";
    const stdfs::path mid = doors.shop / "top" / "mid";
    constexpr int kCalls = 40;
    constexpr int kKinds = 8;
    constexpr int kLarge = 2;
    constexpr int kLargeEntries = 3000;
    for (const stdfs::path& at : {src / "folder", mid, outside / "top" / "mid"})
        stdfs::create_directories(at);
    ASSERT_TRUE(fs::write_file(src / "c.txt", "inside"));
    ASSERT_TRUE(fs::write_file(src / "folder" / "a.txt", "inside"));
    for (int n = 0; n < kCalls; ++n) {
        ASSERT_TRUE(fs::write_file(src / fmt::format("m{}.txt", n), "inside"));
        // What "overwrite" may put in the Trash, inside; its twin outside, and a folder of the name each
        // failing extraction makes, holding a file that its clean-up must never reach.
        ASSERT_TRUE(fs::write_file(mid / fmt::format("o{}.txt", n), "inside"));
        ASSERT_TRUE(
            fs::write_file(outside / "top" / "mid" / fmt::format("o{}.txt", n), std::string(kOutsideText)));
        stdfs::create_directories(outside / "top" / "mid" / fmt::format("x{}", n));
        ASSERT_TRUE(fs::write_file(outside / "top" / "mid" / fmt::format("x{}", n) / "precious.txt",
                                   std::string(kOutsideText)));
    }
    test::Parts large;
    for (int n = 0; n < kLargeEntries; ++n)
        large.emplace_back(fmt::format("d{}/f{}.txt", n % 30, n), "inside");
    test::write_zip(src / "large.zip", large);
    test::write_zip(src / "escape.zip",
                    {{"a.txt", "inside"}, {"sub/b.txt", "inside"}, {"../escape.txt", "inside"}});
    stdfs::create_directory_symlink(outside / "top", doors.shop / "top-link");
    stdfs::create_directory_symlink(outside / "top" / "mid", doors.shop / "top" / "mid-link");
    const auto before = tree_of(outside);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        // The real folders, opened once: the swaps never touch anything outside.
        const fs::Descriptor shop(::open(doors.shop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const fs::Descriptor top(::open((doors.shop / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (!stop) {
            ::renameat2(shop.get(), "top", shop.get(), "top-link", RENAME_EXCHANGE);
            ::renameat2(top.get(), "mid", top.get(), "mid-link", RENAME_EXCHANGE);
            std::this_thread::yield();
        }
    });
    std::atomic<int> answered{0};
    std::atomic<int> large_extracted{0};
    at_once(4, kKinds * kCalls + kLarge, [&](int n) {
        const int k = n / kKinds;
        const auto in_mid = [&](const std::string& name) { return (mid / name).string(); };
        Json answer;
        if (n >= kKinds * kCalls) {
            // Tried until one starts between two swaps: the swaps go on while it writes.
            for (int attempt = 0; attempt < 50 && answer["ok"] != true; ++attempt)
                answer = doors.data_tool({{"operation", "archive_extract"},
                                          {"source", (src / "large.zip").string()},
                                          {"destination", in_mid(fmt::format("large{}-{}", n, attempt))}});
            if (answer["ok"] == true && answer["value"]["count"] == kLargeEntries) ++large_extracted;
        } else {
            switch (n % kKinds) {
                case 0:
                    answer = doors.file_tool({{"operation", "move"},
                                              {"source", (src / fmt::format("m{}.txt", k)).string()},
                                              {"destination", in_mid(fmt::format("m{}.txt", k))}});
                    break;
                case 1:
                    answer = doors.file_tool({{"operation", "copy"},
                                              {"source", (src / "c.txt").string()},
                                              {"destination", in_mid(fmt::format("c{}.txt", k))}});
                    break;
                case 2:
                    answer = doors.file_tool({{"operation", "copy"},
                                              {"source", (src / "c.txt").string()},
                                              {"destination", in_mid(fmt::format("o{}.txt", k))},
                                              {"conflict", "overwrite"}});
                    break;
                case 3:
                    answer = doors.file_tool({{"operation", "copy"},
                                              {"source", (src / "folder").string()},
                                              {"destination", in_mid(fmt::format("d{}", k))}});
                    break;
                case 4:
                    answer = doors.file_tool({{"operation", "create_file"},
                                              {"destination", in_mid(fmt::format("f{}.txt", k))},
                                              {"content", "inside"}});
                    break;
                case 5:
                    answer = doors.data_tool({{"operation", "csv_write"},
                                              {"destination", in_mid(fmt::format("t{}.csv", k))},
                                              {"rows", {{"inside"}}}});
                    break;
                case 6:
                    answer = doors.data_tool({{"operation", "archive_create"},
                                              {"sources", {(src / "folder").string()}},
                                              {"destination", in_mid(fmt::format("z{}.zip", k))}});
                    break;
                case 7:
                    answer = doors.data_tool({{"operation", "archive_extract"},
                                              {"source", (src / "escape.zip").string()},
                                              {"destination", in_mid(fmt::format("x{}", k))}});
                    EXPECT_EQ(answer["ok"], false) << answer.dump();
                    break;
            }
        }
        if (answer["ok"] == true) ++answered;
    });
    stop = true;
    swapper.join();
    EXPECT_EQ(tree_of(outside), before);
    EXPECT_GT(answered, 0);  // the tools went on while the folders moved
    EXPECT_EQ(large_extracted, kLarge);
    // Nothing from outside in the Trash; nothing of a failed extraction left inside, wherever it went.
    const stdfs::path trashed = doors.home.path() / ".local/share/Trash/files";
    if (stdfs::exists(trashed)) {
        for (const auto& item : stdfs::recursive_directory_iterator(trashed)) {
            if (item.is_regular_file()) {
                EXPECT_EQ(*fs::read_file(item.path()), "inside") << item.path();
            }
        }
    }
    for (const auto& item : stdfs::recursive_directory_iterator(doors.shop)) {
        const std::string name = item.path().filename().string();
        EXPECT_FALSE(name.starts_with("x") || name.ends_with(".part")) << item.path();
    }
}

// Swaps each (folder, name) with "<name>-link", a link to a folder outside made by the caller, over and over
// on a thread of its own until it goes; then leaves every name holding its real folder again.
class FolderSwaps {
  public:
    explicit FolderSwaps(std::vector<std::pair<stdfs::path, std::string>> names) {
        for (auto& [folder, name] : names)
            swaps_.push_back({fs::Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), name, 0});
        thread_ = std::thread([this] {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            while (!stop_) {
                for (Swap& swap : swaps_) exchange(swap);
                std::this_thread::yield();
            }
            for (Swap& swap : swaps_)
                if (swap.count % 2 == 1) exchange(swap);
        });
    }
    ~FolderSwaps() {
        stop_ = true;
        thread_.join();
    }

  private:
    struct Swap {
        fs::Descriptor folder;
        std::string name;
        unsigned long count;
    };
    static void exchange(Swap& swap) {
        const std::string link = swap.name + "-link";
        if (::renameat2(swap.folder.get(), swap.name.c_str(), swap.folder.get(), link.c_str(), RENAME_EXCHANGE) == 0)
            ++swap.count;
    }

    std::vector<Swap> swaps_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every path an answer names as a file the program wrote (`path`, `textPath`, the pictures' paths, and the
// same inside a list), with its folder and material package paths left out.
std::vector<std::string> written_paths(const Json& value) {
    std::vector<std::string> paths;
    if (value.is_array()) {
        for (const Json& item : value) {
            auto inner = written_paths(item);
            paths.insert(paths.end(), inner.begin(), inner.end());
        }
        return paths;
    }
    for (const char* key : {"path", "textPath", "desktopPath"})
        if (value.contains(key) && value[key].is_string()) paths.push_back(value[key]);
    return paths;
}

// The program's own doors, each while the folder it writes into and that folder's parent swap places with
// links to folders outside, over and over: a browser screenshot into a root, a Word or Excel file and a PDF
// into the workspaces, a text package under the workspaces and material packages on the desktop whose part
// folder is swapped for a link the moment it appears. Nothing outside is written, replaced or removed;
// each call is refused or writes inside, and every file an answer names is there, reached with no link
// on the way, once the folders are back.
TEST(DoorsProcess, TheProgramsOwnOutputsNeverLandOutside) {
    Doors doors;
    const stdfs::path home = stdfs::canonical(doors.home.path());
    const stdfs::path outside = home / "elsewhere";
    const stdfs::path desktop = home / "Desktop";
    stdfs::create_directories(desktop);
    for (const char* expert : {"legal", "document", "copywriter"})
        ASSERT_EQ(doors.program.call("get_granted_tools", {{"expertId", expert}})["ok"], true);
    ASSERT_EQ(doors.program.call("set_tool_grant", {{"expertId", "copywriter"}, {"toolId", "browser.execute"}, {"enabled", true}})["ok"],
              true);
    const stdfs::path pdf = doors.workspaces / "pdf-src" / "a.pdf";
    stdfs::create_directories(pdf.parent_path());
    office_test::write_pdf(pdf, {.pages = 2, .label = "A"});

    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body style='background:#3a7'>店铺</body></html>", "text/html; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    const test::ServerThread serving(server);
    const Json caller{{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", "doors"}, {"stepId", "s1"}};
    const auto browse = [&](const Json& request) {
        Json args = caller;
        args["request"] = request;
        return doors.program.call("run_browser_tool", args);
    };
    ASSERT_EQ(browse({{"operation", "open"}, {"profileId", "doors"}, {"url", fmt::format("http://127.0.0.1:{}/", port)}})["ok"],
              true);
    const auto package = [](int n) {
        return Json{{"taskId", "doors"}, {"title", fmt::format("标题{}", n)}, {"body", "正文"}, {"topics", {"夏日"}},
                    {"imagePaths", Json::array()}, {"imageNames", Json::array()}};
    };

    struct Row {
        std::string label;
        stdfs::path top;  // the folder whose parent is swapped; the calls write into `top`/`leaf`
        std::string leaf;
        std::function<Json(int)> call;  // call number n
    };
    constexpr int kSlots = 24;
    constexpr int kAttempts = 30;
    const std::vector<Row> rows{
        {"screenshot", doors.shop / "top", "mid",
         [&](int n) {
             return browse({{"operation", "screenshot"},
                            {"profileId", "doors"},
                            {"destination", (doors.shop / "top" / "mid" / fmt::format("s{}.png", n)).string()}});
         }},
        {"office file", doors.workspaces / "legal-exports", "doors",
         [&](int n) {
             return doors.program.call(
                 "generate_legal_office_file",
                 {{"expertId", "legal"},
                  {"request", {{"taskId", "doors"}, {"title", fmt::format("合同{}", n)}, {"content", "| 项 | 值 |\n|---|---|\n| 甲 | 1 |"},
                               {"format", n % 2 == 0 ? "docx" : "xlsx"}}}});
         }},
        {"pdf", doors.workspaces / "document-pdf", "doors",
         [&](int n) {
             return doors.program.call(
                 "process_document_pdf",
                 {{"expertId", "document"},
                  {"request", {{"taskId", "doors"}, {"action", "rotate"}, {"sourcePaths", {pdf.string()}}, {"pageRanges", Json::array()},
                               {"rotationDegrees", 90}, {"title", fmt::format("转{}", n)}, {"saveToDesktop", false}}}});
         }},
        {"text package", doors.workspaces, "copywriter-text",
         [&](int n) {
             return doors.program.call("save_xiaohongshu_text",
                                       {{"expertId", "copywriter"}, {"request", package(n)}, {"saveToDesktop", false}});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const stdfs::path real = row.top / row.leaf;
        stdfs::create_directories(real);
        const stdfs::path away = outside / row.label;
        stdfs::create_directories(away / row.leaf);
        std::vector<std::pair<stdfs::path, std::string>> swapped{{row.top, row.leaf}};
        stdfs::create_directory_symlink(away / row.leaf, row.top / (row.leaf + "-link"));
        // The workspaces themselves lie in the program's private data root: only what is below them moves.
        if (row.top != doors.workspaces) {
            swapped.emplace_back(row.top.parent_path(), row.top.filename().string());
            stdfs::create_directory_symlink(away, row.top.parent_path() / (row.top.filename().string() + "-link"));
        }
        const auto before = tree_of(outside);
        std::vector<Json> answers;
        std::mutex answered;
        {
            const FolderSwaps swaps(swapped);
            // Each slot tried until a call meets the folders in place where it looks and where it writes.
            at_once(4, kSlots, [&](int slot) {
                for (int attempt = 0; attempt < kAttempts; ++attempt) {
                    Json answer = row.call(slot * kAttempts + attempt);
                    const bool done = answer["ok"] == true;
                    const std::lock_guard lock(answered);
                    answers.push_back(std::move(answer));
                    if (done) break;
                }
            });
        }
        EXPECT_EQ(tree_of(outside), before);
        int written = 0;
        for (const Json& answer : answers) {
            if (answer["ok"] != true) continue;
            for (const std::string& path : written_paths(answer["value"])) {
                EXPECT_TRUE(fs::is_inside(path, real)) << path;
                EXPECT_TRUE(fs::open_regular(path, fs::Links::Refused)) << path;
                ++written;
            }
        }
        EXPECT_GT(written, 0);  // the doors went on while the folders moved
    }
    // The sidecar's downloads folder keeps nothing of the screenshots.
    EXPECT_TRUE(stdfs::is_empty(doors.workspaces.parent_path() / "temp" / "browser-downloads"));

    // Material packages on the desktop: each part folder swapped for a link to a folder outside as soon as
    // it is made there.
    const Json alone = doors.program.call("save_xiaohongshu_text",
                                          {{"expertId", "copywriter"}, {"request", package(0)}, {"saveToDesktop", true}});
    ASSERT_EQ(alone["ok"], true) << alone.dump();
    EXPECT_TRUE(fs::is_inside(alone["value"]["textPath"].get<std::string>(), desktop));
    const fs::Descriptor desk(::open(desktop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<test::EntryWatch> swapper(std::in_place, desktop, IN_CREATE | IN_ONLYDIR,
                                            [&](const std::string& name, std::uint32_t) {
                                                if (!name.starts_with(".nuvra-material-")) return;
                                                const stdfs::path target = outside / "desktop" / name;
                                                stdfs::create_directories(target);
                                                const std::string link = name + ".swap";
                                                ::symlinkat(target.c_str(), desk.get(), link.c_str());
                                                ::renameat2(desk.get(), name.c_str(), desk.get(), link.c_str(),
                                                            RENAME_EXCHANGE);
                                            });
    at_once(2, 20, [&](int n) {
        const Json answer = doors.program.call("save_xiaohongshu_text",
                                               {{"expertId", "copywriter"}, {"request", package(n)}, {"saveToDesktop", true}});
        if (answer["ok"] != true) return;
        for (const std::string& path : written_paths(answer["value"])) {
            EXPECT_TRUE(fs::is_inside(path, desktop)) << path;
            EXPECT_TRUE(fs::open_regular(path, fs::Links::Refused)) << path;
        }
    });
    swapper.reset();
    for (const auto& item : stdfs::recursive_directory_iterator(outside / "desktop"))
        EXPECT_FALSE(item.is_regular_file()) << item.path();
}

// The program in a user and mount namespace of its own, where the test binds one folder of a tree on
// another folder of it: a copy of the tree would meet that folder twice and keep it once, so it fails and
// leaves nothing; the folder itself still copies.
TEST(DoorsProcess, ACopyMeetingAFolderTwiceFailsAndLeavesNothing) {
    auto probe = process::run({"unshare", "-Urm", "true"});
    if (!probe || !probe->status.success()) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
    Doors doors({"unshare", "-Urm"});
    const stdfs::path tree = doors.shop / "tree";
    stdfs::create_directories(tree / "a" / "inner");
    stdfs::create_directories(tree / "b");
    ASSERT_TRUE(fs::write_file(tree / "a" / "inner" / "x.txt", "x"));
    const auto failed =
        doors.program.in_its_namespaces({"mount", "--bind", (tree / "a").string(), (tree / "b").string()});
    ASSERT_FALSE(failed) << *failed;

    const Json copied = doors.file_tool({{"operation", "copy"},
                                         {"source", tree.string()},
                                         {"destination", (doors.shop / "out" / "copy").string()}});
    const std::string met_twice =
        "invalid file operation: directory copy meets one folder twice (mounted in two places): ";
    ASSERT_EQ(copied["ok"], false) << copied.dump();
    const std::string error = copied["error"];
    EXPECT_TRUE(error == met_twice + (tree / "a").string() || error == met_twice + (tree / "b").string())
        << error;
    EXPECT_FALSE(stdfs::exists(doors.shop / "out"));

    const Json one = doors.file_tool({{"operation", "copy"},
                                      {"source", (tree / "b").string()},
                                      {"destination", (doors.shop / "b-copy").string()}});
    EXPECT_EQ(one["ok"], true) << one.dump();
    EXPECT_EQ(*fs::read_file(doors.shop / "b-copy" / "inner" / "x.txt"), "x");
}

// The program in a user and mount namespace of its own, where the test binds the program's environment
// over a file in the workspaces and mounts proc in folders of the workspaces and of a root: every
// attachment door, the file and data tools and the staging refuse these files, and never answer with the
// environment.
TEST(DoorsProcess, KernelFilesBehindAttachmentRowsAreRefused) {
    auto probe = process::run({"unshare", "-Urm", "true"});
    if (!probe || !probe->status.success()) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
    const std::string marker = "marker-of-the-program-environment";
    Doors doors({"unshare", "-Urm"}, {{"NUVRA_TEST_ENVIRONMENT_MARKER", marker}});
    const std::string pid = std::to_string(doors.program.pid());
    const auto in_program = [&](std::vector<std::string> command) {
        const auto failed = doors.program.in_its_namespaces(std::move(command));
        ASSERT_FALSE(failed) << *failed;
    };
    const stdfs::path bound = doors.workspaces / "bound.txt";
    ASSERT_TRUE(fs::write_file(bound, "an ordinary file, until the bind"));
    stdfs::create_directories(doors.workspaces / "p");
    stdfs::create_directories(doors.shop / "p");
    in_program({"mount", "--bind", "/proc/" + pid + "/environ", bound.string()});
    in_program({"mount", "--rbind", "/proc", (doors.workspaces / "p").string()});
    in_program({"mount", "--rbind", "/proc", (doors.shop / "p").string()});

    const std::string environ_in_workspaces = (doors.workspaces / "p" / pid / "environ").string();
    const std::string status_in_shop = (doors.shop / "p" / "self" / "status").string();
    doors.save_attachments({
        {"bound", "file", "bound.txt", bound.string()},
        {"mounted", "file", "environ.txt", environ_in_workspaces},
        {"in-root", "file", "status.log", status_in_shop},
        {"picture", "image", "bound.png", bound.string()},
        {"video", "video", "bound.mp4", bound.string()},
    });
    const auto refused = [&](const std::string& command, const Json& args, const std::string& expected) {
        const Json answer = doors.program.call(command, args);
        EXPECT_EQ(answer["error"], expected) << command << " " << args.dump() << ": " << answer.dump();
        EXPECT_EQ(answer.dump().find(marker), std::string::npos) << command;
    };
    for (const char* id : {"bound", "mounted", "in-root"})
        for (const char* command : {"get_document_preview", "download_document"})
            refused(command, {{"attachmentId", id}}, std::string(kOutsidePlace));
    refused("ensure_image_thumbnail", {{"attachmentId", "picture"}}, std::string(kOutsidePlace));
    refused("download_image_original", {{"attachmentId", "picture"}}, std::string(kOutsidePlace));
    refused("ensure_video_cover", {{"attachmentId", "video"}}, std::string(kOutsidePlace));
    refused("save_video_to_task", {{"attachmentId", "video"}, {"taskId", "t1"}}, std::string(kOutsidePlace));

    // The file and data tools, and a picked file staged for the composer.
    const std::string denied = "path is outside authorized directories: ";
    // Where the program resolves them, in its own namespace: "self" is its own process.
    for (const auto& [path, shown] : {std::pair{bound.string(), bound.string()},
                                      std::pair{status_in_shop, (doors.shop / "p" / pid / "status").string()}}) {
        const Json read = doors.file_tool({{"operation", "read_text"}, {"source", path}});
        EXPECT_EQ(read["error"], denied + shown) << read.dump();
        const Json preview = doors.data_tool({{"operation", "document_preview"}, {"source", path}});
        EXPECT_EQ(preview["error"], denied + shown) << preview.dump();
        EXPECT_EQ(read.dump().find(marker) + preview.dump().find(marker), 2 * std::string::npos);
    }
    const Json staged = doors.program.call("stage_chat_attachments", {{"paths", {bound.string()}}});
    EXPECT_EQ(staged["ok"], false) << staged.dump();
    EXPECT_EQ(staged.dump().find(marker), std::string::npos);

    // An ordinary file beside them is still read.
    ASSERT_TRUE(fs::write_file(doors.workspaces / "plain.txt", "平常"));
    doors.save_attachments({{"plain", "file", "plain.txt", (doors.workspaces / "plain.txt").string()}});
    EXPECT_EQ(doors.program.call("get_document_preview", {{"attachmentId", "plain"}})["value"]["text"], "平常");
}

// Pipes named as documents, pictures, videos and archives, and a device node, in a root and in the
// workspaces: every door that reads a file refuses them at once, never waiting on a writer; hundreds of
// previews of pipes at once leave ordinary reads answered.
TEST(DoorsProcess, PipesAndDevicesAreRefusedAtOnceAtEveryDoor) {
    Doors doors;
    for (const char* name : {"p.txt", "p.csv", "p.pdf", "p.png", "p.mp4", "p.zip"}) {
        ASSERT_EQ(::mkfifo((doors.shop / name).c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((doors.workspaces / name).c_str(), 0600), 0);
    }
    const bool device = ::mknod((doors.shop / "zero.txt").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
    ASSERT_TRUE(fs::write_file(doors.shop / "plain.txt", "平常"));
    const auto in_shop = [&](const char* name) { return (doors.shop / name).string(); };
    const std::string not_regular = "invalid file operation: source is not a regular file";

    struct Case {
        Json request;
        bool file_tool = false;
        std::string error = "invalid file operation: source is not a regular file";
    };
    std::vector<Case> cases{
        {{{"operation", "read_text"}, {"source", in_shop("p.txt")}}, true},
        {{{"operation", "copy"}, {"source", in_shop("p.txt")}, {"destination", in_shop("copy.txt")}},
         true,
         "invalid file operation: directory copy supports only files and folders"},
        {{{"operation", "document_preview"}, {"source", in_shop("p.txt")}}},
        {{{"operation", "document_preview"}, {"source", in_shop("p.csv")}}},
        {{{"operation", "document_preview"}, {"source", in_shop("p.pdf")}}},
        {{{"operation", "image_info"}, {"source", in_shop("p.png")}}},
        {{{"operation", "image_resize"}, {"source", in_shop("p.png")}, {"destination", in_shop("small.png")}, {"width", 8}, {"height", 8}}},
        {{{"operation", "media_probe"}, {"source", in_shop("p.mp4")}}},
        {{{"operation", "media_convert"}, {"source", in_shop("p.mp4")}, {"destination", in_shop("out.wav")}}},
        {{{"operation", "archive_list"}, {"source", in_shop("p.zip")}}},
        {{{"operation", "archive_extract"}, {"source", in_shop("p.zip")}, {"destination", in_shop("unpacked")}}},
    };
    if (device) {
        cases.push_back({{{"operation", "read_text"}, {"source", in_shop("zero.txt")}}, true});
        cases.push_back({{{"operation", "document_preview"}, {"source", in_shop("zero.txt")}}});
    }
    for (const Case& c : cases) {
        const Json answer = c.file_tool ? doors.file_tool(c.request) : doors.data_tool(c.request);
        EXPECT_EQ(answer["error"], c.error) << c.request.dump() << ": " << answer.dump();
    }
    for (const char* made : {"copy.txt", "small.png", "out.wav", "unpacked"}) EXPECT_FALSE(stdfs::exists(doors.shop / made));

    // Attachment rows naming pipes in the workspaces: a pipe is no file of theirs.
    const auto in_workspaces = [&](const char* name) { return (doors.workspaces / name).string(); };
    doors.save_attachments({
        {"doc", "file", "p.txt", in_workspaces("p.txt")},
        {"pdf", "file", "p.pdf", in_workspaces("p.pdf")},
        {"zip", "file", "p.zip", in_workspaces("p.zip")},
        {"picture", "image", "p.png", in_workspaces("p.png")},
        {"video", "video", "p.mp4", in_workspaces("p.mp4")},
    });
    const struct {
        const char* command;
        const char* id;
        std::string error;
    } rows[] = {
        {"get_document_preview", "doc", "document source is unavailable"},
        {"get_document_preview", "pdf", "document source is unavailable"},
        {"download_document", "zip", "document source is unavailable"},
        {"ensure_image_thumbnail", "picture", "image source is unavailable"},
        {"download_image_original", "picture", "image source is unavailable"},
        {"ensure_video_cover", "video", "video source is unavailable"},
        {"get_video_playback_source", "video", "video source is unavailable"},
        {"save_video_to_task", "video", "video must be downloaded before formal save"},
    };
    for (const auto& row : rows) {
        const Json answer = doors.program.call(row.command, {{"attachmentId", row.id}, {"taskId", "t1"}});
        EXPECT_EQ(answer["error"], row.error) << row.command << " " << row.id << ": " << answer.dump();
    }
    const Json staged = doors.program.call("stage_chat_attachments", {{"paths", {in_workspaces("p.txt")}}});
    EXPECT_EQ(staged["error"], "仅支持拖入文件，不支持文件夹") << staged.dump();

    // Hundreds at once, with ordinary reads among them.
    std::atomic<int> refused{0};
    std::atomic<int> answered{0};
    const char* pipes[] = {"p.txt", "p.csv", "p.pdf", "p.png", "p.mp4"};
    at_once(300, 300, [&](int n) {
        if (n % 25 == 0) {
            const Json plain = doors.file_tool({{"operation", "read_text"}, {"source", in_shop("plain.txt")}});
            if (plain["value"]["content"] == "平常") ++answered;
            return;
        }
        const char* pipe = pipes[n % 5];
        const bool image = std::string_view(pipe) == "p.png";
        const bool media = std::string_view(pipe) == "p.mp4";
        const Json answer = doors.data_tool({{"operation", image ? "image_info" : media ? "media_probe" : "document_preview"},
                                             {"source", in_shop(pipe)}});
        if (answer["error"] == not_regular) ++refused;
    });
    EXPECT_EQ(refused, 288);
    EXPECT_EQ(answered, 12);
    EXPECT_EQ(doors.data_tool({{"operation", "document_preview"}, {"source", in_shop("plain.txt")}})["value"]["details"]["text"],
              "平常");
}

// A preview of a 1 GiB sparse file, through the data tool and through the attachment door, reads what it
// shows and a bounded look-ahead: the program reads a few megabytes at most and its memory hardly grows.
TEST(DoorsProcess, APreviewOfAGigabyteReadsOnlyWhatItShows) {
    Doors doors;
    constexpr std::uint64_t kGigabyte = 1ull << 30;
    for (const char* name : {"big.log", "big.csv"}) {
        const fs::Descriptor fd(::open((doors.shop / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(fs::write_all(fd.get(), "开头,"));
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kGigabyte)), 0);  // the rest is a hole
    }
    const std::uint64_t peak_before = doors.program.peak_memory();
    for (const char* name : {"big.log", "big.csv"}) {
        SCOPED_TRACE(name);
        const std::uint64_t read_before = doors.bytes_read();
        const Json answer = doors.data_tool({{"operation", "document_preview"}, {"source", (doors.shop / name).string()}});
        ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 300);
        const Json& preview = answer["value"]["details"];
        EXPECT_EQ(preview["truncated"], true);
        EXPECT_TRUE(preview["text"].get<std::string>().starts_with("开头")) << preview["text"].dump().substr(0, 40);
        EXPECT_LT(doors.bytes_read() - read_before, 8u << 20);
    }
    EXPECT_LT(doors.program.peak_memory() - peak_before, 64u << 20);

    // The attachment door hashes the file (a stream of pieces) to name its preview, and previews as much.
    doors.save_attachments({{"big", "file", "big.log", (doors.shop / "big.log").string()}});
    const Json preview = doors.program.call("get_document_preview", {{"attachmentId", "big"}});
    ASSERT_EQ(preview["ok"], true) << preview.dump().substr(0, 300);
    EXPECT_EQ(preview["value"]["truncated"], true);
    EXPECT_TRUE(preview["value"]["text"].get<std::string>().starts_with("开头,"));
    EXPECT_LT(doors.program.peak_memory() - peak_before, 64u << 20);
}

}  // namespace
}  // namespace nuvra
