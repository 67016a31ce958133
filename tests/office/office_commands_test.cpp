// The legal Office commands and the document expert's PDF command through the dispatcher: their grant
// checks, the attachment a replacement may rewrite, the desktop twin, and the PDF results with their
// desktop copies.

#include <gtest/gtest.h>

#include "pdf_fixture.hpp"

#include "common/fs.hpp"
#include "core/app_paths.hpp"
#include "experts/document/commands.hpp"
#include "experts/legal/office_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "office_fixture.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

std::size_t entry_count(const stdfs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) ++count;
    return count;
}

std::string read_bytes(const stdfs::path& path) { return fs::read_file(path).value_or("<unreadable>"); }

class OfficeCommands : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        paths = std::make_shared<AppPaths>(AppPaths::from_root(home.make_data_root()));
        ASSERT_TRUE(paths->ensure());
        shell.desktop = home.home() / "Desktop";
        stdfs::create_directories(*shell.desktop);
        state.manage(store);
        state.manage(paths);
        register_legal_office_commands(table);
        register_document_commands(table);
        for (const char* expert : {"legal", "finance", "document", "document-2", "documents"})
            ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
                             "updated_at_ms) VALUES(?1, 'n', 'r', 'd', 'a', 'ready', 0, 0)",
                             std::string(expert)));
        for (const char* expert : {"legal", "finance"}) {
            const std::string conversation = std::string("c-") + expert;
            ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                             "updated_at_ms) VALUES(?1, ?2, 't', 0, 0, 0)",
                             conversation, std::string(expert)));
            ASSERT_TRUE(exec("INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                             "VALUES(?1, ?2, 'user', 'file', '', 'sent', 0)",
                             std::string("m-") + expert, conversation));
        }
    }

    void TearDown() override { runtime.blocking_pool.shutdown(); }

    void grant(std::string_view expert, std::string_view tool, bool on = true) {
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, expert, tool, "local-user", on));
    }

    // An attachment row of the legal expert's conversation (or another's message).
    void attach(const std::string& id, const std::string& name, std::optional<std::string> local,
                std::optional<std::string> source = std::nullopt, const std::string& kind = "file",
                const std::string& message = "m-legal") {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, source_path, "
                         "local_path, cache_state, download_status, load_policy, created_at_ms) "
                         "VALUES(?1, ?2, ?3, ?4, 'x/y', 1, ?5, ?6, 'cached', 'complete', 'eager', 0)",
                         id, message, kind, name, source, local));
    }

    // A generated file under the workspaces, as a managed attachment would hold it.
    stdfs::path managed(std::string_view format, std::string_view content, std::string_view name = "合同") {
        auto made = call_json("generate_legal_office_file", generate_args("legal", format, content, false));
        const stdfs::path generated = made.value("path", "");
        const stdfs::path path = paths->workspaces_dir / "uploads" / fmt::format("{}.{}", name, format);
        stdfs::create_directories(path.parent_path());
        stdfs::rename(generated, path);
        return path;
    }

    static Json generate_args(std::string_view expert, std::string_view format, std::string_view content,
                              bool desktop) {
        return {{"expertId", expert},
                {"request",
                 {{"taskId", "legal-answer-1"}, {"title", "劳动合同"}, {"content", content}, {"format", format},
                  {"saveToDesktop", desktop}}}};
    }

    std::string call(const std::string& name, const Json& args) { return test::dispatch(dispatcher, name, args); }

    Json call_json(const std::string& name, const Json& args) {
        const std::string answer = call(name, args);
        if (answer.starts_with("error: ")) {
            ADD_FAILURE() << name << ": " << answer;
            return Json::object();
        }
        return Json::parse(answer);
    }

    static std::string document_xml(const stdfs::path& docx) { return office_test::zip_parts(docx)["word/document.xml"]; }

    test::TempHome home;
    std::shared_ptr<AppPaths> paths;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::CommandTable table;
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(OfficeCommands, TheGrantTableAndTheDocumentExpertsSkillComeFirst) {
    grant("legal", "office.docx.generate");
    grant("legal", "office.xlsx.generate", false);
    grant("documents", "office.docx.generate");
    grant("document", "office.docx.generate");
    grant("document-2", "office.docx.generate");
    grant("document-2", "nuvra.document.office", false);

    const std::string docx_off = "Word 文档工具已关闭，请在工具菜单中启用后重试。";
    const std::string xlsx_off = "Excel 表格工具已关闭，请在工具菜单中启用后重试。";
    const std::string skill_off = "Nuvra Office 文档处理技能已关闭，请在技能菜单中启用后重试。";
    const std::string unsupported = "不支持的 Office 文件格式。";
    const struct {
        const char* expert;
        const char* format;
        std::string error;  // empty: granted
    } cases[] = {
        {"legal", "docx", ""},
        {"legal", "xlsx", xlsx_off},           // switched off
        {"finance", "docx", docx_off},         // no grant row at all
        {"legal", "DOCX", unsupported},        // compared exactly
        {"legal", "pdf", unsupported},
        {"legal", " docx", unsupported},
        {"documents", "docx", ""},             // not the document expert: no skill needed
        {"document", "docx", skill_off},       // no skill row
        {"document", "pdf", skill_off},        // the skill before the format
        {"document-2", "docx", skill_off},     // switched off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expert) + " " + c.format);
        auto checked = ensure_office_tool_granted(*store, c.expert, c.format);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
        // Both commands refuse with the same text before anything else.
        if (!c.error.empty()) {
            EXPECT_EQ(call("generate_legal_office_file", generate_args(c.expert, c.format, "x", true)), "error: " + c.error);
            Json replace = generate_args(c.expert, c.format, "x", true);
            replace["sourceAttachmentId"] = "none";
            EXPECT_EQ(call("replace_legal_office_file", replace), "error: " + c.error);
        }
    }
    grant("document", "nuvra.document.office");
    EXPECT_TRUE(ensure_office_tool_granted(*store, "document", "docx"));
    EXPECT_EQ(ensure_office_tool_granted(*store, "document", "xlsx").error(), xlsx_off);
    EXPECT_EQ(ensure_office_tool_granted(*store, "document", "pdf").error(), unsupported);

    // Refusals wrote nothing; no command writes an audit row.
    EXPECT_EQ(entry_count(paths->workspaces_dir / "legal-exports"), 0u);
    EXPECT_EQ(entry_count(*shell.desktop), 0u);
    EXPECT_EQ(value("SELECT count(*) FROM tool_calls"), "0");
}

TEST_F(OfficeCommands, GenerateWritesTheWorkspaceFileAndADesktopCopyOnRequest) {
    grant("legal", "office.docx.generate");
    grant("legal", "office.xlsx.generate");

    const Json kept = call_json("generate_legal_office_file", generate_args("legal", "xlsx", "|a|b|\n|---|---|\n|1|2|", false));
    EXPECT_EQ(stdfs::path(kept["path"].get<std::string>()).parent_path().parent_path(), paths->workspaces_dir / "legal-exports");
    EXPECT_EQ(kept["kind"], "sheet");
    EXPECT_EQ(kept["desktopPath"], nullptr);
    EXPECT_EQ(entry_count(*shell.desktop), 0u);

    const Json shown = call_json("generate_legal_office_file", generate_args("legal", "docx", "# 劳动合同\n甲方", true));
    const stdfs::path workspace_file = shown["path"].get<std::string>();
    const stdfs::path desktop_file = shown["desktopPath"].get<std::string>();
    EXPECT_EQ(desktop_file.parent_path(), *shell.desktop);
    EXPECT_EQ(read_bytes(desktop_file), read_bytes(workspace_file));
    EXPECT_EQ(shown["sizeBytes"], stdfs::file_size(workspace_file));
    EXPECT_NE(document_xml(desktop_file).find("甲方"), std::string::npos);
    // The same title again lands beside it under a free name.
    const Json again = call_json("generate_legal_office_file", generate_args("legal", "docx", "乙方", true));
    EXPECT_NE(again["desktopPath"], shown["desktopPath"]);
    EXPECT_EQ(entry_count(*shell.desktop), 2u);

    // Without a desktop only the desktop copy fails; the workspace file stays.
    shell.desktop.reset();
    const std::size_t before = entry_count(workspace_file.parent_path());
    EXPECT_EQ(call("generate_legal_office_file", generate_args("legal", "docx", "x", true)), "error: unknown path");
    EXPECT_EQ(entry_count(workspace_file.parent_path()), before + 1);
    EXPECT_TRUE(call_json("generate_legal_office_file", generate_args("legal", "docx", "x", false)).contains("path"));
}

TEST_F(OfficeCommands, ReplaceTakesOnlyTheExpertsManagedOfficeFile) {
    grant("legal", "office.docx.generate");
    grant("legal", "office.xlsx.generate");
    grant("finance", "office.docx.generate");
    const stdfs::path docx = managed("docx", "旧条款");
    const stdfs::path upper = paths->workspaces_dir / "uploads" / "UPPER.DOCX";
    stdfs::copy_file(docx, upper);
    test::TempDir outside;
    const stdfs::path foreign = outside.path() / "外部.docx";
    stdfs::copy_file(docx, foreign);
    stdfs::create_symlink(foreign, paths->workspaces_dir / "uploads" / "link.docx");
    ASSERT_TRUE(fs::write_file(paths->workspaces_dir / "uploads" / "notes.txt", "text"));

    attach("a-ok", "合同.docx", docx.string());
    attach("a-source-only", "合同.docx", std::nullopt, docx.string());
    attach("a-image", "p.png", docx.string(), std::nullopt, "image");
    attach("a-no-file", "x.docx", std::nullopt);
    attach("a-gone", "x.docx", (paths->workspaces_dir / "uploads" / "gone.docx").string());
    attach("a-outside", "外部.docx", foreign.string());
    attach("a-link", "link.docx", (paths->workspaces_dir / "uploads" / "link.docx").string());
    stdfs::copy_file(docx, paths->workspaces_dir.parent_path() / "beside.docx");
    attach("a-dotdot", "x.docx", (paths->workspaces_dir / "uploads" / ".." / ".." / "beside.docx").string());
    attach("a-text", "notes.txt", (paths->workspaces_dir / "uploads" / "notes.txt").string());
    attach("a-upper", "UPPER.DOCX", upper.string());
    attach("a-finance", "f.docx", docx.string(), std::nullopt, "file", "m-finance");

    const auto replace = [&](const char* id, const char* format, const char* expert = "legal") {
        Json args = generate_args(expert, format, "新条款", false);
        args["sourceAttachmentId"] = id;
        return call("replace_legal_office_file", args);
    };
    const std::string unmanaged = "error: only managed Office attachments can be modified in place";
    const std::string format_changed = "error: document modification must preserve the source Office format";
    const struct {
        const char* id;
        const char* format;
        const char* expert;
        std::string error;
    } refusals[] = {
        {"missing", "docx", "legal", "error: expert attachment not found: missing"},
        {"a-finance", "docx", "legal", "error: expert attachment not found: a-finance"},
        {"a-ok", "docx", "finance", "error: expert attachment not found: a-ok"},
        {"a-image", "docx", "legal", "error: the selected source is not an Office document"},
        {"a-no-file", "docx", "legal", "error: the selected source has no local file"},
        {"a-gone", "docx", "legal", "error: No such file or directory (os error 2)"},
        {"a-outside", "docx", "legal", unmanaged},
        {"a-link", "docx", "legal", unmanaged},  // a symlink in the workspaces leading out
        {"a-dotdot", "docx", "legal", unmanaged},
        {"a-text", "docx", "legal", format_changed},
        {"a-ok", "xlsx", "legal", format_changed},  // Word never becomes Excel
    };
    const std::string original = read_bytes(docx);
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(replace(c.id, c.format, c.expert), c.error);
    }
    EXPECT_EQ(read_bytes(docx), original);
    EXPECT_EQ(read_bytes(foreign), original);

    // A source known only by its source path, and an extension in capitals, are both rewritten.
    const Json by_source = Json::parse(replace("a-source-only", "docx"));
    EXPECT_EQ(by_source["path"], stdfs::canonical(docx).string());
    EXPECT_EQ(by_source["name"], "合同.docx");
    EXPECT_EQ(by_source["sizeBytes"], stdfs::file_size(docx));
    EXPECT_NE(document_xml(docx).find("新条款"), std::string::npos);
    EXPECT_TRUE(Json::parse(replace("a-upper", "docx")).contains("path"));
    EXPECT_NE(document_xml(upper).find("新条款"), std::string::npos);
    // The generated intermediate file is removed after each replacement.
    std::size_t left = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(paths->workspaces_dir / "legal-exports"))
        left += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 0u);
}

TEST_F(OfficeCommands, TheDesktopTwinIsRewrittenOnlyWhenItIsTheSameFile) {
    grant("legal", "office.docx.generate");
    const stdfs::path docx = managed("docx", "旧条款");
    const std::string original = read_bytes(docx);
    const stdfs::path& desktop = *shell.desktop;
    attach("a-twin", "合同.docx", docx.string());
    const auto replace = [&](const char* id, std::string_view content, bool save) {
        Json args = generate_args("legal", "docx", content, save);
        args["sourceAttachmentId"] = id;
        return call("replace_legal_office_file", args);
    };

    // Equal bytes: the twin is rewritten with the source, and no further copy is made.
    ASSERT_TRUE(fs::write_file(desktop / "合同.docx", original));
    const Json twin = Json::parse(replace("a-twin", "第一版", true));
    EXPECT_EQ(twin["desktopPath"], (desktop / "合同.docx").string());
    EXPECT_EQ(read_bytes(desktop / "合同.docx"), read_bytes(docx));
    EXPECT_NE(document_xml(docx).find("第一版"), std::string::npos);
    EXPECT_EQ(entry_count(desktop), 1u);

    // Different bytes: left alone; without saveToDesktop there is no desktop path, with it a copy beside.
    ASSERT_TRUE(fs::write_file(desktop / "合同.docx", "the user's own edit"));
    const Json alone = Json::parse(replace("a-twin", "第二版", false));
    EXPECT_EQ(alone["desktopPath"], nullptr);
    const Json beside = Json::parse(replace("a-twin", "第三版", true));
    const stdfs::path copy = beside["desktopPath"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), desktop);
    EXPECT_NE(copy.filename(), "合同.docx");
    EXPECT_EQ(read_bytes(copy), read_bytes(docx));
    EXPECT_EQ(read_bytes(desktop / "合同.docx"), "the user's own edit");

    // A name that is not a plain file name has no twin, even when the file it points at is identical.
    const stdfs::path above = desktop.parent_path() / "合同.docx";
    ASSERT_TRUE(fs::write_file(above, read_bytes(docx)));
    for (const std::string& name : {std::string("../合同.docx"), above.string()}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(exec("UPDATE attachments SET name = ?1 WHERE id = 'a-twin'", name));
        const std::string before = read_bytes(above);
        const Json answer = Json::parse(replace("a-twin", "第四版", false));
        EXPECT_EQ(answer["desktopPath"], nullptr);
        EXPECT_EQ(answer["name"], name);
        EXPECT_EQ(read_bytes(above), before);
    }

    // The desktop is looked up for every replacement.
    shell.desktop.reset();
    EXPECT_EQ(replace("a-twin", "x", false), "error: unknown path");
}

TEST_F(OfficeCommands, ProcessDocumentPdfChecksItsGrantsAndCopiesResultsToTheDesktop) {
    const stdfs::path source = paths->workspaces_dir / "pdf" / "s.pdf";
    stdfs::create_directories(source.parent_path());
    office_test::write_pdf(source, {.pages = 3, .label = "S"});
    const Json split{{"expertId", "document"},
                     {"request",
                      {{"taskId", "doc-1"}, {"action", "split"}, {"sourcePaths", {source.string()}},
                       {"pageRanges", {{{"start", 1}, {"end", 1}}, {{"start", 2}, {"end", 3}}}},
                       {"rotationDegrees", nullptr}, {"title", "合同"}, {"saveToDesktop", true}}}};

    EXPECT_EQ(call("process_document_pdf", split), "error: Nuvra PDF 处理技能已关闭，请在技能菜单中启用后重试。");
    grant("document", "nuvra.document.pdf");
    EXPECT_EQ(call("process_document_pdf", split), "error: PDF 处理工具已关闭，请在工具菜单中启用后重试。");
    grant("document", "nuvra.pdf.process");
    // Without a desktop the results stay in the workspaces.
    shell.desktop.reset();
    EXPECT_EQ(call("process_document_pdf", split), "error: unknown path");
    const stdfs::path results = paths->workspaces_dir / "document-pdf" / "doc-1";
    EXPECT_EQ(entry_count(results), 2u);

    shell.desktop = home.home() / "Desktop";
    const Json files = call_json("process_document_pdf", split);
    ASSERT_EQ(files.size(), 2u);
    for (const Json& file : files) {
        const stdfs::path copy = file["desktopPath"].get<std::string>();
        EXPECT_EQ(copy.parent_path(), *shell.desktop);
        EXPECT_EQ(read_bytes(copy), read_bytes(file["path"].get<std::string>()));
        EXPECT_EQ(file["sizeBytes"], stdfs::file_size(copy));
    }
    EXPECT_EQ(*pdf_tools::page_count(files[1]["path"].get<std::string>()), 2u);

    // Refusals of the PDF tools pass unchanged; a missing request key is refused by the command layer.
    Json rotate = split;
    rotate["request"]["action"] = "rotate";
    rotate["request"]["rotationDegrees"] = 45;
    EXPECT_EQ(call("process_document_pdf", rotate), "error: PDF 旋转角度只支持 90、180 或 270 度");
    rotate["request"].erase("sourcePaths");
    EXPECT_EQ(call("process_document_pdf", rotate),
              "error: invalid args `request` for command `process_document_pdf`: missing field `sourcePaths`");
    EXPECT_EQ(value("SELECT count(*) FROM tool_calls"), "0");
}

}  // namespace
}  // namespace nuvra
