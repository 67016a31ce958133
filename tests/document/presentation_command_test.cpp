// generate_document_presentation through the dispatcher: the skill before the tool switch, each visual
// asset held to this expert's image inside the workspaces or directly on the desktop, the resolved path
// taking the page's place, and the desktop copy.

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "designer/designer_fixture.hpp"
#include "experts/document/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

class PresentationCommand : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        paths = std::make_shared<AppPaths>(AppPaths::from_root(home.make_data_root()));
        ASSERT_TRUE(paths->ensure());
        shell.desktop = home.home() / "Desktop";
        stdfs::create_directories(*shell.desktop / "sub");
        state.manage(store);
        state.manage(paths);
        register_document_commands(table);
        for (const char* expert : {"document", "legal"}) {
            ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
                             "updated_at_ms) VALUES(?1, 'n', 'r', 'd', 'a', 'ready', 0, 0)", std::string(expert)));
            ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                             "updated_at_ms) VALUES(?1, ?2, 't', 0, 0, 0)", std::string("c-") + expert, std::string(expert)));
            ASSERT_TRUE(exec("INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                             "VALUES(?1, ?2, 'user', 'file', '', 'sent', 0)", std::string("m-") + expert, std::string("c-") + expert));
        }
        grant("nuvra.document.presentation", true);
        grant("nuvra.office.pptx", true);
        const stdfs::path images = paths->workspaces_dir / "document/task-1";
        stdfs::create_directories(images);
        ecommerce_designer::test::write_png(images / "visual-0001.png", 64, 32);
        ecommerce_designer::test::write_png(*shell.desktop / "desk.png", 64, 32);
        ecommerce_designer::test::write_png(*shell.desktop / "sub/deep.png", 64, 32);
        ecommerce_designer::test::write_png(home.home() / "outside.png", 64, 32);
        stdfs::create_symlink(home.home() / "outside.png", images / "link.png");
        attach("a-ok", "m-document", "image", (images / "visual-0001.png").string());
        attach("a-desk", "m-document", "image", std::nullopt, (*shell.desktop / "desk.png").string());
        attach("a-deep", "m-document", "image", (*shell.desktop / "sub/deep.png").string());
        attach("a-link", "m-document", "image", (images / "link.png").string());
        attach("a-file", "m-document", "file", (images / "visual-0001.png").string());
        attach("a-none", "m-document", "image", std::nullopt);
        attach("a-gone", "m-document", "image", (images / "gone.png").string());
        attach("a-legal", "m-legal", "image", (images / "visual-0001.png").string());
    }
    void TearDown() override { runtime.blocking_pool.shutdown(); }

    void grant(std::string_view id, bool on) { ASSERT_TRUE(tool_rows::set_tool_grant(*store, "document", id, "local-user", on)); }
    void attach(const std::string& id, const std::string& message, const std::string& kind,
                std::optional<std::string> local, std::optional<std::string> source = std::nullopt) {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, source_path, "
                         "local_path, cache_state, download_status, load_policy, created_at_ms) "
                         "VALUES(?1, ?2, ?3, ?4, 'image/png', 1, ?5, ?6, 'cached', 'complete', 'eager', 0)",
                         id, message, kind, id + ".png", source, local));
    }

    static Json request(const std::string& attachment, bool desktop = false) {
        const Json text{{"kind", "text"}, {"text", "标题"}, {"x", 0.5}, {"y", 0.4}, {"width", 6}, {"height", 1},
                        {"fontSize", 28}, {"color", "333333"}, {"opacity", 1}};
        const Json image{{"kind", "image"}, {"assetKey", "k1"}, {"x", 0.5}, {"y", 2}, {"width", 4}, {"height", 2},
                         {"opacity", 1}, {"cropMode", "cover"}};
        return {{"expertId", "document"},
                {"request",
                 {{"taskId", "task-1"},
                  {"title", "方案"},
                  {"snapshot", {{"schemaVersion", "3.0"}, {"title", "方案"},
                                {"slides", {{{"backgroundColor", "FFFFFF"}, {"elements", {text, image}}}}}}},
                  {"visualAssets", {{{"assetKey", "k1"}, {"attachmentId", attachment}, {"resolvedPath", "/etc/passwd"}}}},
                  {"saveToDesktop", desktop}}}};
    }
    std::string call(const Json& args) { return test::dispatch(dispatcher, "generate_document_presentation", args); }

    test::TempHome home;
    std::shared_ptr<AppPaths> paths;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::CommandTable table;
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(PresentationCommand, AssetChecksInOrder) {
    const struct {
        std::string attachment;
        std::string error;
    } cases[] = {
        {"missing", "error: PPT 图片素材不可用或不属于当前文档专家：k1"},
        {"a-legal", "error: PPT 图片素材不可用或不属于当前文档专家：k1"},
        {"a-file", "error: PPT 素材不是图片：k1"},
        {"a-none", "error: PPT 图片素材没有可用的本地文件：k1"},
        {"a-gone", "error: PPT 图片素材已移动或删除：a-gone.png"},
        {"a-deep", "error: PPT 图片素材不在Nuvra管理目录中：a-deep.png"},
        {"a-link", "error: PPT 图片素材不在Nuvra管理目录中：a-link.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(request(c.attachment)), c.error) << c.attachment;
    EXPECT_FALSE(stdfs::exists(paths->workspaces_dir / "document-presentations"));
}

TEST_F(PresentationCommand, SwitchesThenADeckWithItsDesktopCopy) {
    grant("nuvra.office.pptx", false);
    EXPECT_EQ(call(request("a-ok")), "error: PowerPoint 演示文稿工具已关闭，请在工具菜单中启用后重试。");
    grant("nuvra.document.presentation", false);
    EXPECT_EQ(call(request("a-ok")), "error: Nuvra PPT 制作技能已关闭，请在技能菜单中启用后重试。");
    grant("nuvra.document.presentation", true);
    grant("nuvra.office.pptx", true);

    const std::string answer = call(request("a-desk", true));
    ASSERT_FALSE(answer.starts_with("error")) << answer;
    const auto file = nlohmann::ordered_json::parse(answer);
    EXPECT_EQ(file["name"], "方案.pptx");
    EXPECT_EQ(file["slideCount"], 1);
    EXPECT_EQ(file["desktopPath"], (*shell.desktop / "方案.pptx").string());
    EXPECT_EQ(stdfs::file_size(file["desktopPath"].get<std::string>()), file["sizeBytes"].get<std::uint64_t>());

    // A second deck of that title: a new name in the workspaces, the workspace image this time.
    const auto second = nlohmann::json::parse(call(request("a-ok")));
    EXPECT_NE(second["path"], file["path"]);
    EXPECT_EQ(second["desktopPath"], nullptr);
}

TEST_F(PresentationCommand, WithoutADesktopFolderTheWorkspaceImagesStillServe) {
    stdfs::remove_all(*shell.desktop);
    const std::string answer = call(request("a-ok"));
    EXPECT_FALSE(answer.starts_with("error")) << answer;
    EXPECT_EQ(call(request("a-link")), "error: PPT 图片素材不在Nuvra管理目录中：a-link.png");
}

}  // namespace
}  // namespace nuvra
