// What the file and data tools write, through the real program (headless host): a link planted at every new
// name in the destination's folder while create_file, csv_write and media_convert write there; the names
// ffmpeg gives a picture series and a playlist; a copy that fails beside a file another call wrote into
// the folder it made; an authorized folder as the item an operation would replace.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "files/file_tools.hpp"
#include "tool_program.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kOutsideBytes = "THE FILE OUTSIDE";

// The program with the authorized folder "shop" and the file and data tools granted to the copywriter, and
// a file and a folder outside every root.
class WritingProgram : public test::ToolProgram {
  public:
    WritingProgram() : ToolProgram("written"), outside(stdfs::canonical(home.path()) / "outside") {
        stdfs::create_directories(outside / "folder");
        EXPECT_TRUE(fs::write_file(outside / "file.txt", std::string(kOutsideBytes)));
    }

    // The file and the folder outside are as they were made.
    void expect_outside_untouched() const {
        EXPECT_FALSE(stdfs::is_symlink(outside / "file.txt"));
        EXPECT_EQ(fs::read_file(outside / "file.txt").value_or("gone"), kOutsideBytes);
        EXPECT_EQ(test::names_in(outside), (std::vector<std::string>{"file.txt", "folder"}));
        EXPECT_EQ(test::names_in(outside / "folder"), std::vector<std::string>{});
    }

    const stdfs::path outside;
};

// Watches `folder` and replaces every entry that appears there, but those named in `spared`, with a link
// to the file outside (to the folder outside for a folder) as soon as it shows: the entry is moved aside
// to "aside-N" and the link takes its name.
class LinkPlanter {
  public:
    LinkPlanter(const stdfs::path& folder, const WritingProgram& program, std::set<std::string> spared)
        : folder_(folder), file_(program.outside / "file.txt"), outside_folder_(program.outside / "folder"),
          spared_(std::move(spared)),
          watch_(folder, IN_CREATE | IN_MOVED_TO, [this](const std::string& name, std::uint32_t mask) { plant(name, mask); }) {}

    int planted() const { return planted_; }

  private:
    void plant(const std::string& name, std::uint32_t mask) {
        if (spared_.contains(name) || name.starts_with("aside-")) return;
        const stdfs::path entry = folder_ / name;
        if (stdfs::is_symlink(entry)) return;  // one of its own
        const stdfs::path aside = folder_ / fmt::format("aside-{}", planted_.load());
        if (::rename(entry.c_str(), aside.c_str()) != 0) return;
        const bool folder = (mask & IN_ISDIR) != 0;
        if (::symlink((folder ? outside_folder_ : file_).c_str(), entry.c_str()) == 0) ++planted_;
    }

    stdfs::path folder_;
    stdfs::path file_;
    stdfs::path outside_folder_;
    std::set<std::string> spared_;
    std::atomic<int> planted_{0};
    test::EntryWatch watch_;  // last: it calls plant() until it goes
};

void make_media(const std::vector<std::string>& argv) {
    std::vector<std::string> command{"ffmpeg", "-hide_banner", "-loglevel", "error"};
    command.insert(command.end(), argv.begin(), argv.end());
    auto made = process::run(command);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
}

// A link planted at every new name in the destination's folder, the moment it appears, while create_file
// (4 MiB), csv_write, xlsx_write, image_resize, archive_create and media_convert write there: each
// destination is the file the call wrote, or the call says it was refused; the file and the folder
// outside are never written, and no destination is a link.
TEST(WrittenFilesProcess, ALinkPlantedAtEveryNewNameIsNeitherWrittenThroughNorPutInPlace) {
    WritingProgram run;
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", (run.shop / "tone.wav").string()});
    make_media({"-f", "lavfi", "-i", "color=red:size=64x48", "-frames:v", "1", (run.shop / "red.png").string()});
    const stdfs::path out = run.shop / "out";
    stdfs::create_directories(out);
    constexpr int kRounds = 3;
    const std::string content(4 << 20, 'c');
    std::set<std::string> spared;
    for (int n = 0; n < kRounds; ++n)
        for (const char* name : {"note{}.txt", "table{}.csv", "sheet{}.xlsx", "small{}.png", "pack{}.zip", "tone{}.flac"})
            spared.insert(fmt::format(fmt::runtime(name), n));
    const LinkPlanter planter(out, run, spared);

    struct Written {
        std::string name;
        Json answer;
        std::string starts_with;
    };
    std::vector<Written> written;
    for (int n = 0; n < kRounds; ++n) {
        const auto at = [&](const char* name) { return fmt::format(fmt::runtime(name), n); };
        written.push_back({at("note{}.txt"),
                           run.file_tool({{"operation", "create_file"},
                                          {"destination", (out / at("note{}.txt")).string()},
                                          {"content", content}}),
                           content});
        written.push_back({at("table{}.csv"),
                           run.data_tool({{"operation", "csv_write"},
                                          {"destination", (out / at("table{}.csv")).string()},
                                          {"rows", Json::array({Json::array({"货号", "价格"}),
                                                                Json::array({"A-1", "9.9"})})}}),
                           "货号,价格\nA-1,9.9\n"});
        written.push_back({at("sheet{}.xlsx"),
                           run.data_tool({{"operation", "xlsx_write"},
                                          {"destination", (out / at("sheet{}.xlsx")).string()},
                                          {"rows", Json::array({Json::array({"007"})})}}),
                           "PK"});
        written.push_back({at("small{}.png"),
                           run.data_tool({{"operation", "image_resize"},
                                          {"source", (run.shop / "red.png").string()},
                                          {"destination", (out / at("small{}.png")).string()},
                                          {"width", 32},
                                          {"height", 32}}),
                           "\x89PNG"});
        written.push_back({at("pack{}.zip"),
                           run.data_tool({{"operation", "archive_create"},
                                          {"sources", {(run.shop / "red.png").string()}},
                                          {"destination", (out / at("pack{}.zip")).string()}}),
                           "PK"});
        written.push_back({at("tone{}.flac"),
                           run.data_tool({{"operation", "media_convert"},
                                          {"source", (run.shop / "tone.wav").string()},
                                          {"destination", (out / at("tone{}.flac")).string()}}),
                           "fLaC"});
    }
    for (const Written& w : written) {
        SCOPED_TRACE(w.name + ": " + w.answer.dump().substr(0, 300));
        const stdfs::path destination = out / w.name;
        EXPECT_FALSE(stdfs::is_symlink(destination));
        // A file without a name gives the links no name to take; ffmpeg's folder is made under a name,
        // and one swapped before it was opened is given up for another.
        if (w.answer["ok"] == true || !w.name.ends_with(".flac")) {
            EXPECT_TRUE(fs::read_file(destination).value_or("").starts_with(w.starts_with));
        } else {
            EXPECT_EQ(w.answer["error"],
                      "data I/O failed: another item took the name of the file being written; it was not put "
                      "in place");
            EXPECT_FALSE(stdfs::exists(destination));
        }
    }
    EXPECT_GE(planter.planted(), kRounds);  // each of ffmpeg's folders was swapped at least once
    run.expect_outside_untouched();
}

// What ffmpeg makes keeps the names it gives at the destination: a picture series, a playlist with its
// segment, a name that is all extension. Names it would take from files already there fail the call,
// which leaves those files, and places nothing.
TEST(WrittenFilesProcess, MediaConvertKeepsTheNamesFfmpegGives) {
    WritingProgram run;
    make_media({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5", "-frames:v", "5", "-pix_fmt", "yuv420p",
                (run.shop / "clip.mp4").string()});
    stdfs::create_directories(run.shop / "taken");
    ASSERT_TRUE(fs::write_file(run.shop / "taken" / "frame003.png", "mine"));
    using Names = std::vector<std::string>;
    const struct {
        const char* destination;
        Names names;
        std::string error;
    } cases[] = {
        {"frames/frame%03d.png",
         {"frame001.png", "frame002.png", "frame003.png", "frame004.png", "frame005.png"},
         ""},
        {"hls/list.m3u8", {"list.m3u8", "list0.ts"}, ""},
        {"dot/.mp4", {".mp4"}, ""},
        {"taken/frame%03d.png", {"frame003.png"}, "invalid data operation: destination already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const stdfs::path destination = run.shop / c.destination;
        const Json answer = run.data_tool({{"operation", "media_convert"},
                                           {"source", (run.shop / "clip.mp4").string()},
                                           {"destination", destination.string()}});
        if (c.error.empty()) {
            EXPECT_EQ(answer["ok"], true) << answer.dump();
            // The first file made: the destination itself, or the first picture of a series.
            EXPECT_EQ(answer["value"]["destination"], (destination.parent_path() / c.names.front()).string());
        } else {
            EXPECT_EQ(answer["error"], c.error);
        }
        EXPECT_EQ(test::names_in(destination.parent_path()), c.names);
    }
    EXPECT_EQ(*fs::read_file(run.shop / "taken" / "frame003.png"), "mine");
    EXPECT_NE(fs::read_file(run.shop / "hls" / "list.m3u8")->find("\nlist0.ts\n"), std::string::npos);
    EXPECT_TRUE(fs::read_file(run.shop / "frames" / "frame005.png")->starts_with("\x89PNG"));
}

// A copy of a folder that fails late (a link after a large file) into "new/S-copy", while create_file
// writes "new/notes.txt" into the folder the copy made: the failed copy removes what it made, and neither
// notes.txt nor the folder holding it.
TEST(WrittenFilesProcess, AFailedCopyRemovesOnlyWhatItMade) {
    WritingProgram run;
    const stdfs::path source = run.shop / "S";
    stdfs::create_directories(source);
    // The copy meets the large file before the link: the names are chosen until the folder lists them so.
    const auto listed = [&] {
        std::vector<std::string> names;
        DIR* listing = ::opendir(source.c_str());
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(listing);
        return names;
    };
    ASSERT_TRUE(fs::write_file(source / "big.bin", ""));
    std::string link;
    for (int n = 0; n < 20 && (link.empty() || listed().front() != "big.bin"); ++n) {
        if (!link.empty()) stdfs::remove(source / link);
        link = fmt::format("link{}", n);
        stdfs::create_symlink(run.outside / "file.txt", source / link);
    }
    ASSERT_EQ(listed().front(), "big.bin");

    // Large enough that the copy is still writing when create_file has answered; doubled where not.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        stdfs::resize_file(source / "big.bin", std::uintmax_t{256} << (20 + attempt));
        const stdfs::path made = run.shop / fmt::format("new{}", attempt);
        std::atomic<bool> copy_answered{false};
        Json copied;
        std::thread copy([&] {
            copied = run.file_tool({{"operation", "copy"},
                                    {"source", source.string()},
                                    {"destination", (made / "S-copy").string()}});
            copy_answered = true;
        });
        // The folder copy is made at once; its large file is written without a name until it is whole.
        while (!copy_answered && !stdfs::exists(made / "S-copy"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const Json created = run.file_tool(
            {{"operation", "create_file"}, {"destination", (made / "notes.txt").string()}, {"content", "备忘"}});
        shown = !copy_answered;
        copy.join();
        EXPECT_EQ(created["ok"], true) << created.dump();
        EXPECT_EQ(copied["error"], "invalid file operation: directory copy does not follow symbolic links");
        EXPECT_EQ(test::names_in(made), std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(fs::read_file(made / "notes.txt").value_or("gone"), "备忘");
    }
    EXPECT_TRUE(shown) << "every copy ended before create_file answered";
    EXPECT_FALSE(stdfs::exists(run.home.path() / ".local/share/Trash"));
    run.expect_outside_untouched();
}

// An authorized folder as the destination of "overwrite" (create_file, and a copy from another root), or
// as what is moved or trashed: refused, and the folder and everything in it stay where they are, out of
// the Trash.
TEST(WrittenFilesProcess, AnAuthorizedFolderIsNeverReplaced) {
    WritingProgram run;
    const stdfs::path stock = run.shop.parent_path() / "stock";
    stdfs::create_directories(stock);
    ASSERT_EQ(run.program.call("authorize_file_root", {{"path", stock.string()}})["ok"], true);
    ASSERT_TRUE(fs::write_file(run.shop / "keep.txt", "keep"));
    ASSERT_TRUE(fs::write_file(stock / "item.txt", "item"));
    const std::string shop = run.shop.string();
    const Json requests[] = {
        {{"operation", "create_file"}, {"destination", shop}, {"content", "x"}, {"conflict", "overwrite"}},
        {{"operation", "create_file"}, {"destination", shop + "/"}, {"conflict", "overwrite"}},
        {{"operation", "copy"}, {"source", stock.string() + "/item.txt"}, {"destination", shop}, {"conflict", "overwrite"}},
        {{"operation", "copy"}, {"source", shop + "/keep.txt"}, {"destination", stock.string()}, {"conflict", "overwrite"}},
        {{"operation", "move"}, {"source", shop}, {"destination", stock.string() + "/shop"}},
        {{"operation", "trash"}, {"source", shop}},
    };
    for (const Json& request : requests) {
        const Json answer = run.file_tool(request);
        EXPECT_EQ(answer["error"], "invalid file operation: " + std::string(file_tools::kRootItem)) << request.dump();
    }
    EXPECT_EQ(test::names_in(run.shop), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(*fs::read_file(run.shop / "keep.txt"), "keep");
    EXPECT_EQ(test::names_in(stock), std::vector<std::string>{"item.txt"});
    EXPECT_FALSE(stdfs::exists(run.home.path() / ".local/share/Trash"));
}

}  // namespace
}  // namespace nuvra
