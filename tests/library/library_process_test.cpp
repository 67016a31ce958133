// Attachments and the file library in the real program (headless host, local cloud): staging both
// ways, the listing, desktop candidates, the opener's log lines, one mixed deletion, and the escapes
// that are refused with every file left in place.

#include <gtest/gtest.h>

#include <set>

#include <vips/vips.h>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/vips.hpp"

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

}  // namespace
}  // namespace nuvra
