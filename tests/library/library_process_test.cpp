// Attachments and the file library in the real program (headless host, local cloud): staging both
// ways, the listing, desktop candidates, the opener's log lines, one mixed deletion, and the escapes
// that are refused with every file left in place.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/vips.hpp"
#include "support/deep_tree.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

const Json kLogin{{"email", "seller@example.com"},
                  {"password", "correct horse"},
                  {"name", nullptr},
                  {"agreementAccepted", true},
                  {"agreementVersion", "2026-08-v2"}};

Json png_bytes() {
    vips::ensure_started();
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, 6, 4, "bands", 3, nullptr), 0);
    vips::Ref<VipsImage> owned{black};
    void* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vips_pngsave_buffer(black, &buffer, &size, nullptr), 0);
    Json bytes = Json::array();
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<const unsigned char*>(buffer)[i]);
    g_free(buffer);
    return bytes;
}

Json ok(const Json& answer) {
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
}

std::string error_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.value("error", "");
}

TEST(LibraryProcess, StagingListingOpeningAndDeletionThroughTheHeadlessHost) {
    test::TempDir dir;
    const stdfs::path home = stdfs::canonical(dir.path());
    const stdfs::path desktop = home / "Desktop";
    const stdfs::path root = home / "Library" / "Application Support" / "OrvaneEcommerceAssistant";
    const stdfs::path workspaces = root / "workspaces";
    stdfs::create_directories(desktop);
    stdfs::create_directories(home / "picked");
    ASSERT_TRUE(fs::write_file(home / "picked" / "清单.csv", "sku,qty\nA1,3\n"));
    ASSERT_TRUE(fs::write_file(home / "private.txt", "secret"));
    ASSERT_TRUE(fs::write_file(desktop / "brief.docx", "docx"));
    ASSERT_TRUE(fs::write_file(desktop / "p.pdf", "%PDF"));
    ASSERT_TRUE(fs::write_file(desktop / "setup.sh", "#!/bin/sh"));

    test::LocalCloud cloud;
    const std::string token = cloud.register_account("seller@example.com");
    // An asset of the account, made before the program signs in (a sign-in ends the other sessions).
    const Json generated = cloud.call(http::Method::Post, "/v1/images/generations", {{"prompt", "主图"}}, token);
    const std::string asset = generated.at("data").at(0).at("asset_id");
    test::HeadlessProgram program(home, cloud.origin());
    ok(program.call("cloud_login", {{"request", kLogin}}));

    // Staging both ways: the first name of the run takes sequence 1.
    const Json pasted = ok(program.call(
        "save_chat_attachment", {{"request", {{"name", "商品 图?.PNG"}, {"mimeType", "text/plain"}, {"bytes", png_bytes()}}}}));
    const std::string png = pasted["path"];
    EXPECT_TRUE(png.starts_with((workspaces / "composer-drafts" / "商品 图_-").string())) << png;
    EXPECT_TRUE(png.ends_with("-1.png")) << png;
    EXPECT_EQ(pasted["kind"], "image");
    EXPECT_EQ(pasted["mimeType"], "image/png");
    const Json dropped = ok(program.call("stage_chat_attachments", {{"paths", {(home / "picked" / "清单.csv").string()}}}));
    ASSERT_EQ(dropped.size(), 1u);
    const std::string csv = dropped[0]["path"];
    EXPECT_TRUE(csv.ends_with("-2.csv")) << csv;
    EXPECT_EQ(dropped[0]["name"], "清单.csv");
    EXPECT_EQ(error_of(program.call("stage_chat_attachments", {{"paths", {(desktop / "setup.sh").string()}}})),
              "不支持该附件类型；禁止发送可执行文件和脚本");

    // A managed file with its desktop twin, and a link inside the workspaces that leads out.
    const stdfs::path deck = workspaces / "task-1" / "output" / "deck.pptx";
    stdfs::create_directories(deck.parent_path());
    ASSERT_TRUE(fs::write_file(deck, "slides"));
    ASSERT_TRUE(fs::write_file(desktop / "deck.pptx", "slides"));
    stdfs::create_symlink(home / "private.txt", workspaces / "task-1" / "notes.txt");

    // The listing, and the desktop's candidates.
    const Json listing = ok(program.call("get_local_file_library"));
    std::set<std::string> listed;
    for (const Json& item : listing) listed.insert(item["path"].get<std::string>());
    for (const std::string& path : {png, csv, deck.string()}) EXPECT_TRUE(listed.contains(path)) << path;
    const Json candidates = ok(program.call("get_desktop_file_candidates"));
    std::vector<std::string> names;
    for (const Json& candidate : candidates) names.push_back(candidate["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"brief.docx", "p.pdf"}));

    // Opening and revealing through the opener, which the headless host only logs.
    auto file = [](const std::string& id, const std::string& kind, const std::string& path) {
        return Json{{"id", id}, {"messageId", "m-1"}, {"kind", kind}, {"name", stdfs::path(path).filename().string()},
                    {"mimeType", "application/octet-stream"}, {"sizeBytes", 1}, {"localPath", path},
                    {"cacheState", "cached"}, {"downloadStatus", "complete"}, {"loadPolicy", "full_on_demand"},
                    {"pinned", false}, {"createdAtMs", 1}};
    };
    ok(program.call("save_conversation", {{"conversation", {{"id", "c-1"}, {"expertId", "visual"}, {"title", "对话"},
                                                            {"lastMessageAtMs", 1}, {"unreadCount", 0}, {"pinned", false}}}}));
    ok(program.call("save_message",
                    {{"message", {{"id", "m-1"}, {"conversationId", "c-1"}, {"role", "user"}, {"kind", "text"},
                                  {"content", "附件"}, {"status", "sent"}, {"createdAtMs", 1},
                                  {"attachments", {file("att-png", "image", png), file("att-brief", "file", (desktop / "brief.docx").string()),
                                                   file("att-link", "file", (workspaces / "task-1" / "notes.txt").string()),
                                                   file("att-passwd", "file", "/etc/passwd")}}}}}));
    EXPECT_EQ(ok(program.call("open_chat_attachment", {{"attachmentId", "att-png"}})), nullptr);
    ok(program.call("reveal_chat_attachment", {{"attachmentId", "att-brief"}}));
    ok(program.call("reveal_file_library_item", {{"itemId", "workspace:" + csv}}));
    ok(program.call("open_local_data_directory"));
    EXPECT_EQ(error_of(program.call("open_chat_attachment", {{"attachmentId", "att-link"}})),
              "该文件不在Nuvra管理的目录中，已拒绝访问。");
    // The library lists an attachment's file only where the attachment gate would let it be read.
    std::set<std::string> attachment_ids;
    for (const Json& item : ok(program.call("get_local_file_library")))
        if (item["id"].get<std::string>().starts_with("attachment:")) attachment_ids.insert(item["id"]);
    EXPECT_EQ(attachment_ids, (std::set<std::string>{"attachment:att-png", "attachment:att-brief"}));
    EXPECT_EQ(error_of(program.call("reveal_file_library_item", {{"itemId", "cloud:img_1"}})),
              "该文件库项目没有可定位的本地文件。");

    // One deletion: a workspace file with its desktop twin, a "desktop:" file, and a cloud asset.
    ok(program.call("set_tool_grant", {{"expertId", "visual"}, {"toolId", "library.delete"}, {"enabled", false}}));
    EXPECT_EQ(error_of(program.call("delete_file_library_items", {{"expertId", "visual"}, {"itemIds", Json::array()}})),
              "删除文件工具已关闭，请在工具菜单中启用后重试。");
    ok(program.call("set_tool_grant", {{"expertId", "visual"}, {"toolId", "library.delete"}, {"enabled", true}}));
    const std::vector<std::string> deleting = {"workspace:" + deck.string(), "desktop:" + (desktop / "p.pdf").string(),
                                               "cloud:" + asset};
    const Json deleted = ok(program.call("delete_file_library_items", {{"expertId", "visual"}, {"itemIds", deleting}}));
    EXPECT_EQ(deleted, Json({{"deletedIds", deleting}, {"errors", Json::array()}}));
    EXPECT_FALSE(stdfs::exists(deck));
    EXPECT_FALSE(stdfs::exists(desktop / "deck.pptx"));
    EXPECT_FALSE(stdfs::exists(desktop / "p.pdf"));
    EXPECT_EQ(*fs::read_file(home / ".local/share/Trash/files/p.pdf"), "%PDF");
    bool asked = false;
    for (const Json& sent : cloud.requests())
        asked |= sent["method"] == "DELETE" && sent["path"] == "/api/cloud/assets/" + asset;
    EXPECT_TRUE(asked);

    // Escapes are refused, and every file stays.
    const std::vector<std::string> escapes = {"workspace:" + (home / "private.txt").string(),
                                              "workspace:" + (workspaces / "task-1" / "notes.txt").string(),
                                              "bogus:" + (home / "private.txt").string(), "cloud:"};
    const Json refused = ok(program.call("delete_file_library_items", {{"expertId", "visual"}, {"itemIds", escapes}}));
    EXPECT_EQ(refused["deletedIds"], Json::array());
    EXPECT_EQ(refused["errors"], Json({escapes[0] + ": file is outside the managed library directories",
                                      escapes[1] + ": file is outside the managed library directories",
                                      escapes[2] + ": invalid file library item id",
                                      "cloud:: invalid cloud request: invalid cloud asset id"}));
    EXPECT_EQ(*fs::read_file(home / "private.txt"), "secret");
    EXPECT_TRUE(stdfs::is_symlink(workspaces / "task-1" / "notes.txt"));
    EXPECT_TRUE(stdfs::exists(png) && stdfs::exists(csv) && stdfs::exists(desktop / "brief.docx"));

    const std::string log = program.log();
    for (const std::string& line : {"[opener] open-path " + png, "[opener] reveal " + (desktop / "brief.docx").string(),
                                    "[opener] reveal " + csv, "[opener] open-path " + root.string()})
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
}

// The program with its file library: the workspaces folder, and the copywriter granted the file tools.
struct Library {
    explicit Library(std::vector<std::string> launcher = {})
        : home(stdfs::canonical(dir.path())),
          workspaces(home / "Library" / "Application Support" / "OrvaneEcommerceAssistant" / "workspaces"),
          program(home, cloud.origin(), {}, std::move(launcher)) {
        for (const char* tool : {"filesystem.read", "filesystem.write"})
            ok(program.call("set_tool_grant",
                            {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}}));
        ok(program.call("set_tool_grant",
                        {{"expertId", "visual"}, {"toolId", "library.delete"}, {"enabled", true}}));
    }

    Json file_tool(Json request) const {
        return program.call("run_file_tool", {{"userId", "local-user"},
                                              {"expertId", "copywriter"},
                                              {"taskId", "library"},
                                              {"stepId", "s1"},
                                              {"confirmed", true},
                                              {"request", std::move(request)}});
    }

    test::TempDir dir;
    stdfs::path home;
    stdfs::path workspaces;
    test::LocalCloud cloud;
    test::HeadlessProgram program;
};

// 2,010 files in the workspaces, ten of them newer than the rest and lying among them, beside attachments
// older than those ten: every limit lists the newest first, whatever order the walk meets them in, and the
// attachments, collected first, take no place of a newer file.
TEST(LibraryProcess, TheNewestFilesAreListedFirstAmongThousands) {
    Library library;
    const auto put = [](const stdfs::path& path, std::int64_t mtime_s) {
        stdfs::create_directories(path.parent_path());
        ASSERT_TRUE(fs::write_file(path, "x"));
        const timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // In the listing's order: the new files (two to a second, so names order each pair), the attachments,
    // then the old files, newest first.
    std::vector<std::string> order;
    for (int second = 4; second >= 0; --second)
        for (int i : {2 * second, 2 * second + 1}) {
            const std::string name = fmt::format("new-{}.txt", i);
            put(library.workspaces / fmt::format("t{}", i * 7 % 40) / name, 1'800'000'000 + second);
            order.push_back(name);
        }
    const stdfs::path desktop = library.home / "Desktop";
    Json attachments = Json::array();
    for (int i = 2; i >= 0; --i) {
        const std::string name = fmt::format("attached-{}.pdf", i);
        put(desktop / name, 1);
        attachments.push_back({{"id", fmt::format("att-{}", i)}, {"messageId", "m-1"}, {"kind", "file"}, {"name", name},
                               {"mimeType", "application/pdf"}, {"sizeBytes", 1}, {"localPath", (desktop / name).string()},
                               {"cacheState", "cached"}, {"downloadStatus", "complete"}, {"loadPolicy", "full_on_demand"},
                               {"pinned", false}, {"createdAtMs", 1'700'000'000'000 + i}});
        order.push_back(name);
    }
    for (int i = 1999; i >= 0; --i) {
        put(library.workspaces / fmt::format("t{}", i % 40) / fmt::format("old-{:04}.txt", i), 1'600'000'000 + i);
        order.push_back(fmt::format("old-{:04}.txt", i));
    }
    ok(library.program.call("save_conversation", {{"conversation", {{"id", "c-1"}, {"expertId", "visual"}, {"title", "对话"},
                                                                    {"lastMessageAtMs", 1}, {"unreadCount", 0}, {"pinned", false}}}}));
    ok(library.program.call("save_message", {{"message", {{"id", "m-1"}, {"conversationId", "c-1"}, {"role", "user"},
                                                          {"kind", "text"}, {"content", "附件"}, {"status", "sent"},
                                                          {"createdAtMs", 1}, {"attachments", attachments}}}}));

    for (const std::optional<std::size_t> limit : {std::optional<std::size_t>(), std::optional<std::size_t>(1000),
                                                   std::optional<std::size_t>(12), std::optional<std::size_t>(5)}) {
        SCOPED_TRACE(limit ? std::to_string(*limit) : "none");
        const Json listing =
            ok(library.program.call("get_local_file_library", limit ? Json{{"limit", *limit}} : Json::object()));
        std::vector<std::string> names;
        for (const Json& item : listing) names.push_back(item["name"]);
        const std::vector<std::string> expected(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit.value_or(500)));
        EXPECT_EQ(names, expected);
    }
}

// Files of the workspaces whose names are not UTF-8, one in a folder named in GBK, and a UTF-8 name
// holding U+FFFD: the library shows them by readable names, and the paths it hands out read, reveal and
// delete those very files.
TEST(LibraryProcess, NamesThatAreNotUtf8AreListedAndNamedAgain) {
    Library library;
    const std::string mark = "\uFFFD";
    const stdfs::path task = library.workspaces / "t1";
    stdfs::create_directories(task / "\xCE\xC4\xBC\xFE");  // 文件
    const std::map<std::string, std::pair<stdfs::path, std::string>> files{
        {"发票.txt", {task / "\xCE\xC4\xBC\xFE" / "\xB7\xA2\xC6\xB1.txt", "发票内容"}},
        {"inv" + mark + "FF" + mark + "FE.txt", {task / "inv\xff\xfe.txt", "stray bytes"}},
        {"inv.txt", {task / "inv.txt", "plain"}},
        {"旧" + mark + "名.txt", {task / ("旧" + mark + "名.txt"), "a mark of its own"}},
    };
    for (const auto& [shown, file] : files) ASSERT_TRUE(fs::write_file(file.first, file.second));

    const Json listing = ok(library.program.call("get_local_file_library"));
    ASSERT_EQ(listing.size(), files.size()) << listing.dump();
    std::vector<std::string> ids;
    for (const Json& item : listing) {
        const std::string name = item["name"];
        ASSERT_TRUE(files.contains(name)) << name;
        EXPECT_EQ(item["id"], "workspace:" + item["path"].get<std::string>());
        const Json read = library.file_tool({{"operation", "read_text"}, {"source", item["path"]}});
        EXPECT_EQ(read["value"]["content"], files.at(name).second) << read.dump();
        ok(library.program.call("reveal_file_library_item", {{"itemId", item["id"]}}));
        EXPECT_TRUE(library.program.logged("[opener] reveal " + files.at(name).first.string() + "\n")) << name;
        ids.push_back(item["id"]);
    }
    const Json deleted =
        ok(library.program.call("delete_file_library_items", {{"expertId", "visual"}, {"itemIds", ids}}));
    EXPECT_EQ(deleted, Json({{"deletedIds", ids}, {"errors", Json::array()}}));
    for (const auto& [shown, file] : files) EXPECT_FALSE(stdfs::exists(file.first)) << shown;

    // A forged escape is no item.
    const std::string forged = "workspace:" + (task / ("inv" + mark + "2Etxt")).string();
    EXPECT_EQ(error_of(library.program.call("reveal_file_library_item", {{"itemId", forged}})),
              "invalid file library item id");

    // A desktop file named in GBK is a candidate by its Chinese name, and its path stages it.
    stdfs::create_directories(library.home / "Desktop");
    ASSERT_TRUE(fs::write_file(library.home / "Desktop" / "\xB7\xA2\xC6\xB1.pdf", "%PDF-1.4"));
    const Json candidates = ok(library.program.call("get_desktop_file_candidates"));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0]["name"], "发票.pdf");
    const Json staged =
        ok(library.program.call("stage_chat_attachments", {{"paths", {candidates[0]["path"]}}}));
    ASSERT_EQ(staged.size(), 1u) << staged.dump();
    EXPECT_EQ(staged[0]["name"], "发票.pdf");
    EXPECT_EQ(*fs::read_file(staged[0]["path"].get<std::string>()), "%PDF-1.4");
}

// A folder 2,100 levels deep in the workspaces, past any path the system takes: the storage figures count
// it whole, the library answers with what a path can name, and a copy of it that fails at its bottom
// leaves nothing behind.
TEST(LibraryProcess, ADeepFolderLeavesEveryViewAnswering) {
    Library library;
    stdfs::create_directories(library.workspaces / "deep");
    ASSERT_TRUE(fs::write_file(library.workspaces / "top.txt", "top"));
    fs::Descriptor bottom = test::make_deep_folders(library.workspaces / "deep", 2'100);
    ASSERT_GE(bottom.get(), 0);
    ASSERT_TRUE(test::write_file_at(bottom, "bottom.txt", "bottom"));
    ASSERT_EQ(::symlinkat("/etc/passwd", bottom.get(), "link"), 0);
    bottom = fs::Descriptor();

    const Json storage = ok(library.program.call("get_local_storage_stats"));
    EXPECT_EQ(storage["workspaceFiles"], 2);
    EXPECT_EQ(storage["workspaceBytes"], 9);
    EXPECT_EQ(storage["workspaceSkipped"], 0);

    std::vector<std::string> names;
    for (const Json& item : ok(library.program.call("get_local_file_library"))) names.push_back(item["name"]);
    EXPECT_EQ(names, std::vector<std::string>{"top.txt"});

    const stdfs::path copy = library.workspaces / "new" / "copies" / "deep";
    const Json copied = library.file_tool({{"operation", "copy"},
                                           {"source", (library.workspaces / "deep").string()},
                                           {"destination", copy.string()}});
    EXPECT_EQ(copied["error"], "invalid file operation: directory copy does not follow symbolic links");
    EXPECT_FALSE(stdfs::exists(library.workspaces / "new"));
}

// The kernel's file systems (sysfs with tracefs and cgroup2 below it, proc) mounted in the workspaces, in
// the program's own mount namespace: the library lists the one file of the user's, and the storage
// figures count only it, with the mounts counted as skipped.
TEST(LibraryProcess, KernelFileSystemsInTheWorkspacesAreNeitherListedNorCounted) {
    auto probe = process::run({"unshare", "-Urm", "true"});
    if (!probe || !probe->status.success())
        GTEST_SKIP() << "mounting needs user and mount namespaces (unshare -Urm), which this machine refuses";
    Library library({"unshare", "-Urm"});
    stdfs::create_directories(library.workspaces / "t1");
    ASSERT_TRUE(fs::write_file(library.workspaces / "t1" / "mine.txt", "mine"));
    std::size_t mounted = 0;
    for (const char* kernel : {"/sys", "/sys/kernel/tracing", "/sys/fs/cgroup", "/proc"}) {
        if (!stdfs::exists(kernel)) continue;
        const stdfs::path at = library.workspaces / "t1" / ("mnt" + std::to_string(mounted));
        stdfs::create_directories(at);
        if (auto failed = library.program.in_its_namespaces({"mount", "--rbind", kernel, at.string()}))
            GTEST_SKIP() << "cannot mount " << kernel << " here: " << *failed;
        ++mounted;
    }

    const Json listing = ok(library.program.call("get_local_file_library"));
    ASSERT_EQ(listing.size(), 1u) << listing.dump().substr(0, 2000);
    EXPECT_EQ(listing[0]["name"], "mine.txt");
    const Json storage = ok(library.program.call("get_local_storage_stats"));
    EXPECT_EQ(storage["workspaceFiles"], 1);
    EXPECT_EQ(storage["workspaceBytes"], 4);
    // Each mount at least; more where one is an ordinary folder holding kernel mounts (cgroup v1
    // hierarchies in a tmpfs at /sys/fs/cgroup), each left out on its own.
    EXPECT_GE(storage["workspaceSkipped"].get<std::size_t>(), mounted);
}

}  // namespace
}  // namespace nuvra
