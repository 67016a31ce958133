// The legal document preview through the command table: ownership proven before anything is read, the
// extension compared in lower case, the 32 MiB boundary, and the attachment's name as the title.

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "experts/legal/commands.hpp"
#include "files/file_tools.hpp"
#include "ipc/dispatcher.hpp"
#include "legal_store_fixture.hpp"
#include "library/document_fixture.hpp"
#include "library/file_cache.hpp"
#include "office/pdf_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

class LegalDocumentPreview : public test::LegalStoreTest {
  protected:
    void SetUp() override {
        LegalStoreTest::SetUp();
        // A second conversation of the legal expert, with its own attachment "a3".
        ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                         "updated_at_ms) VALUES('c3', ?1, 't', 0, 0, 0)",
                         kLegal));
        ASSERT_TRUE(exec("INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                         "VALUES('m3', 'c3', 'user', 'text', '', 'sent', 0)"));
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, cache_state, "
                         "download_status, load_policy, created_at_ms) VALUES('a3', 'm3', 'file', 'f', 'x/y', 1, "
                         "'cached', 'complete', 'eager', 1)"));
        register_legal_commands(table);
        paths = AppPaths::from_root(files.path() / "root");
        ASSERT_TRUE(paths.ensure());
        // The loopback source stands for a public host here.
        auto cache = FileCacheService::create(paths.cache_dir, paths.temp_dir,
                                              {.addresses = {.allowed = [](const http::IpAddress&) { return true; }}});
        ASSERT_TRUE(cache) << cache.error().debug();
        auto file_tools = FileToolService::create(paths.config_dir, paths.workspaces_dir);
        ASSERT_TRUE(file_tools);
        state.manage(store);
        state.manage(std::make_shared<FileCacheService>(std::move(*cache)));
        state.manage(std::make_shared<AppPaths>(paths));
        state.manage(std::move(*file_tools));
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    // Points an attachment at a local file (or a source URL) under a display name.
    void place(const std::string& id, const std::string& name, const std::optional<std::string>& local,
               const std::optional<std::string>& url = std::nullopt) {
        ASSERT_TRUE(exec("UPDATE attachments SET name = ?1, local_path = ?2, source_url = ?3 WHERE id = ?4", name,
                         local, url, id));
    }

    std::string preview(const std::string& conversation, const std::string& attachment) {
        return test::dispatch(dispatcher, "get_legal_document_preview",
                              {{"expertId", kLegal}, {"conversationId", conversation}, {"attachmentId", attachment}});
    }

    // Documents the user handed over lie in the workspaces, as staged attachments do.
    std::filesystem::path docs() const { return paths.workspaces_dir; }

    test::TempDir files;
    AppPaths paths;
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(LegalDocumentPreview, OwnershipIsProvenBeforeAnythingIsRead) {
    test::FakeHttpsServer source(test::FakeHttpsServer::Scheme::Http);
    source.set_default("GET", "/doc.txt", test::FakeReply::text(200, "secret"));
    for (const char* id : {"a1", "a2", "a3"}) place(id, "doc.txt", std::nullopt, source.url("/doc.txt"));

    EXPECT_EQ(preview("c2", "a2"), "error: 法律任务会话不属于当前员工。");
    EXPECT_EQ(preview("c1", "a3"), "error: 法律资料不属于当前任务会话，请重新引用目标附件。");
    EXPECT_EQ(preview("c1", "missing"), "error: 法律资料不属于当前任务会话，请重新引用目标附件。");
    EXPECT_EQ(source.request_count(), 0u);

    EXPECT_EQ(preview("c1", "a1"), R"({"kind":"text","title":"doc.txt","text":"secret","rows":[],"truncated":false})");
    EXPECT_EQ(source.request_count(), 1u);
}

TEST_F(LegalDocumentPreview, TheExtensionIsComparedInLowerCaseAndTheTitleIsTheAttachmentName) {
    office_test::write_pdf(docs() / "stored-as.bin", {.pages = 2, .label = "Clause"});
    place("a1", "合同.PDF", (docs() / "stored-as.bin").string());
    const Json answer = Json::parse(preview("c1", "a1"));
    EXPECT_EQ(answer["kind"], "pdf");
    EXPECT_EQ(answer["title"], "合同.PDF");
    EXPECT_NE(answer["text"].get<std::string>().find("Clause2"), std::string::npos);

    test::write_bytes(docs() / "c.rtf", "{\\rtf1}");
    place("a1", "contract.rtf", (docs() / "c.rtf").string());
    EXPECT_EQ(preview("c1", "a1"), "error: preview is unsupported for rtf");
    place("a1", "contract", (docs() / "c.rtf").string());
    EXPECT_EQ(preview("c1", "a1"), "error: preview is unsupported for ");

    // A file outside the workspaces and the authorized roots is not read.
    place("a1", "passwd.txt", "/etc/passwd");
    EXPECT_EQ(preview("c1", "a1"), "error: 该文件不在Nuvra管理的目录中，已拒绝访问。");
}

TEST_F(LegalDocumentPreview, DocumentsUpTo32MiBAreRead) {
    const std::string exact(file_cache::kMaxLegalDocumentBytes, 'a');
    test::write_bytes(docs() / "exact.txt", exact);
    place("a1", "exact.txt", (docs() / "exact.txt").string());
    const Json answer = Json::parse(preview("c1", "a1"));
    EXPECT_EQ(answer["text"].get<std::string>().size(), 120'000u);
    EXPECT_EQ(answer["truncated"], true);

    test::write_bytes(docs() / "over.txt", exact + "a");
    place("a1", "over.txt", (docs() / "over.txt").string());
    EXPECT_EQ(preview("c1", "a1"), "error: document preview failed: 法律资料超过 32MB，请拆分后读取");
}

}  // namespace
}  // namespace nuvra
