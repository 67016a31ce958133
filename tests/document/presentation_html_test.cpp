// The deck's HTML source: the safety rules with the refused handlers, refreshes, bases and hidden
// addresses, the names, and a source saved, copied to the desktop and read back through its attachment.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "core/app_paths.hpp"
#include "experts/document/commands.hpp"
#include "experts/document/presentation_html.hpp"
#include "ipc/dispatcher.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using document_agent::validate_managed_presentation_html;

TEST(PresentationHtml, SafetyRules) {
    const std::string empty = "PPT HTML 草稿内容为空。";
    const std::string incomplete = "PPT HTML 草稿不是完整的 HTML 文档。";
    const std::string forbidden = "PPT HTML 草稿包含不允许的可执行或远程内容。";
    const std::pair<std::string, std::string> cases[] = {
        {"", empty},
        {"<html><body></body></html>", incomplete},
        {"<!doctype  html><p>", incomplete},
        {"<!DOCTYPE HTML><p>ok</p><img src=\"data:image/png;base64,AA\"><a href=\"slide-2.html\">下一页</a>", ""},
        {"<!doctype html><SCRIPT>x</SCRIPT>", forbidden},
        {"<!doctype html><a href=\"JavaScript:x\">", forbidden},
        {"<!doctype html><style>@import 'a.css'</style>", forbidden},
        {"<!doctype html><p>https://example.com</p>", forbidden},
        {"<!doctype html><img src=x onerror=alert(1)>", forbidden},
        {"<!doctype html><img src=x\nONLOAD = \"a()\">", forbidden},
        {"<!doctype html><p>only one two</p>", ""},
        {"<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=x\">", forbidden},
        {"<!doctype html><meta charset=\"utf-8\"><p>http-equiv</p>", ""},
        {"<!doctype html><base href=\"x/\">", forbidden},
        {"<!doctype html><img src=\"//evil.example/a.png\">", forbidden},
        {"<!doctype html><div style=\"background:url(//evil.example/a.png)\">", forbidden},
        {"<!doctype html><a href=\"&#106;avascript:alert(1)\">", forbidden},
        {"<!doctype html><use xlink:href='&#x6a;s'>", forbidden},
        {"<!doctype html><p>&#169; 2026</p>", ""},
    };
    for (const auto& [html, message] : cases) {
        const auto checked = validate_managed_presentation_html(html);
        EXPECT_EQ(checked ? std::string() : checked.error(), message) << html;
    }
}

TEST(PresentationHtml, Names) {
    EXPECT_EQ(document_agent::html_file_name("A/B: 复盘?"), "A_B_ 复盘_-可编辑源.html");
    EXPECT_EQ(document_agent::html_file_name(""), "-可编辑源.html");
    EXPECT_EQ(document_agent::html_file_name(std::string(100, 'x')), std::string(80, 'x') + "-可编辑源.html");
    EXPECT_EQ(document_agent::html_task_folder("task 1/a"), "task_1_a");
    EXPECT_EQ(document_agent::html_task_folder("任务-1"), "__-1");
}

class PresentationHtmlCommands : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        paths = std::make_shared<AppPaths>(AppPaths::from_root(home.make_data_root()));
        ASSERT_TRUE(paths->ensure());
        shell.desktop = home.home() / "Desktop";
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
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, "document", "nuvra.document.presentation", "local-user", true));
    }
    void TearDown() override { runtime.blocking_pool.shutdown(); }

    void attach(const std::string& id, const std::string& message, const std::string& path) {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, local_path, "
                         "cache_state, download_status, load_policy, created_at_ms) "
                         "VALUES(?1, ?2, 'file', 'deck.html', 'text/html', 1, ?3, 'cached', 'complete', 'eager', 0)",
                         id, message, path));
    }
    std::string call(const std::string& name, const Json& args) { return test::dispatch(dispatcher, name, args); }
    Json save(const std::string& html, bool desktop, const std::string& task_id = "task-1",
              const std::string& title = "方案") {
        const std::string answer =
            call("save_document_presentation_html",
                 {{"expertId", "document"},
                  {"request",
                   {{"taskId", task_id}, {"title", title}, {"html", html}, {"saveToDesktop", desktop}}}});
        return answer.starts_with("error: ") ? Json{{"error", answer}} : Json::parse(answer);
    }

    test::TempHome home;
    std::shared_ptr<AppPaths> paths;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::CommandTable table;
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(PresentationHtmlCommands, SavedCopiedAndReadBack) {
    const std::string html = "<!DOCTYPE html><section class=\"slide\">方案</section>";
    const Json first = save("\n  " + html + "\n", true);
    EXPECT_EQ(first["name"], "方案-可编辑源.html");
    EXPECT_EQ(first["sizeBytes"], html.size());
    EXPECT_EQ(stdfs::path(first["path"].get<std::string>()),
              paths->workspaces_dir / "document-presentations/task-1/方案-可编辑源.html");
    EXPECT_EQ(fs::read_file(first["path"].get<std::string>()).value(), html);
    EXPECT_EQ(first["desktopPath"], (*shell.desktop / "方案-可编辑源.html").string());
    const Json second = save(html + "<p>改</p>", true);
    EXPECT_EQ(second["path"], first["path"]);
    EXPECT_EQ(second["desktopPath"], (*shell.desktop / "方案-可编辑源-1.html").string());
    EXPECT_EQ(fs::read_file(first["desktopPath"].get<std::string>()).value(), html);

    attach("a-html", "m-document", first["path"]);
    attach("a-legal", "m-legal", first["path"]);
    EXPECT_EQ(Json::parse(call("read_document_presentation_html", {{"expertId", "document"}, {"attachmentId", "a-html"}})),
              html + "<p>改</p>");
    EXPECT_EQ(call("read_document_presentation_html", {{"expertId", "document"}, {"attachmentId", "a-legal"}}),
              "error: PPT HTML 源文件不可用或不属于当前文档专家。");

    // Outside the folder, or edited by hand to carry a frame.
    const stdfs::path outside = paths->workspaces_dir / "deck.html";
    std::ofstream(outside) << html;
    attach("a-outside", "m-document", outside.string());
    EXPECT_EQ(call("read_document_presentation_html", {{"expertId", "document"}, {"attachmentId", "a-outside"}}),
              "error: 只能读取Nuvra PPT 技能生成的受管 HTML 源文件。");
    // A pipe in the folder is no source: refused without waiting on it.
    const stdfs::path pipe = stdfs::path(first["path"].get<std::string>()).parent_path() / "管道-可编辑源.html";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    attach("a-pipe", "m-document", pipe.string());
    EXPECT_EQ(call("read_document_presentation_html", {{"expertId", "document"}, {"attachmentId", "a-pipe"}}),
              "error: 只能读取Nuvra PPT 技能生成的受管 HTML 源文件。");
    std::ofstream(first["path"].get<std::string>()) << html << "<iframe src=a>";
    EXPECT_EQ(call("read_document_presentation_html", {{"expertId", "document"}, {"attachmentId", "a-html"}}),
              "error: PPT HTML 草稿包含不允许的可执行或远程内容。");

    ASSERT_TRUE(tool_rows::set_tool_grant(*store, "document", "nuvra.document.presentation", "local-user", false));
    EXPECT_EQ(call("read_document_presentation_html", {{"expertId", "document"}, {"attachmentId", "a-html"}}),
              "error: Nuvra PPT 制作技能已关闭，请在技能菜单中启用后重试。");
}

// A leftover under the old temporary name, a long title and a long task id: each save still lands, under
// names of at most 255 bytes that keep room for the desktop copy's number.
TEST_F(PresentationHtmlCommands, LeftoversAndLongNamesStopNoSave) {
    const std::string html = "<!DOCTYPE html><p>x</p>";
    std::string title;
    for (int i = 0; i < 80; ++i) title += "复";
    const std::string long_task(300, 't');
    const stdfs::path folder = paths->workspaces_dir / "document-presentations";
    stdfs::create_directories(folder / "task-1" / "方案-可编辑源.html.part" / "inside");
    const struct {
        std::string task, title, task_folder, name;
        std::size_t entries;  // in the task folder afterwards, the leftover included
    } cases[] = {
        {"task-1", "方案", "task-1", "方案-可编辑源.html", 2},
        {"task-1", title, "task-1", title.substr(0, 65 * 3) + "-可编辑源.html", 3},  // 213 bytes
        {long_task, "方案", std::string(215, 't'), "方案-可编辑源.html", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            const Json saved = save(html, true, c.task, c.title);
            ASSERT_FALSE(saved.contains("error")) << saved.dump();
            EXPECT_EQ(saved["name"], c.name);
            EXPECT_EQ(stdfs::path(saved["path"].get<std::string>()), folder / c.task_folder / c.name);
            EXPECT_EQ(fs::read_file(saved["desktopPath"].get<std::string>()).value(), html);
        }
        EXPECT_EQ(test::names_in(folder / c.task_folder).size(), c.entries);
    }
    EXPECT_TRUE(stdfs::is_directory(folder / "task-1" / "方案-可编辑源.html.part" / "inside"));
}

}  // namespace
}  // namespace nuvra
