// Legal document previews in the real program (headless host): each kind of document from the
// attachment's own file, one fetched from a loopback source into the object store, an expired source,
// a foreign attachment and a document over the legal size limit.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "library/document_fixture.hpp"
#include "office/pdf_fixture.hpp"
#include "support/fake_https_server.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

class LegalPreviewProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& [id, role] : {std::pair{"legal", "legal"}, std::pair{"manager", "store_manager"}}) {
            const Json saved = program.call("save_expert", {{"expert",
                                                             {{"id", id},
                                                              {"name", "专家"},
                                                              {"role", role},
                                                              {"description", "说明"},
                                                              {"avatarLabel", "专"},
                                                              {"status", "ready"}}}});
            ASSERT_EQ(saved["ok"], true) << saved.dump();
        }
        stdfs::create_directories(docs());
        office_test::write_pdf(docs() / "contract.pdf", {.pages = 3, .label = "Article"});
        test::write_docx(docs() / "contract.docx", "<w:p><w:r><w:t>甲方</w:t></w:r></w:p>");
        test::write_pptx(docs() / "deck.pptx", 2);
        test::write_xlsx(docs() / "ledger.xlsx", {{"账", R"(<row r="1"><c r="A1"><v>7</v></c></row>)"}});
        test::write_bytes(docs() / "table.csv", "a,b\n1,2\n");
        test::write_bytes(docs() / "notes.txt", "备注");
        test::write_bytes(docs() / "huge.txt", std::string(33'554'433, 'x'));
        source.set_default("GET", "/remote.txt", test::FakeReply::text(200, "remote contract text"));

        const Json remote = source.url("/remote.txt");
        save("c-legal", "legal", "m-legal",
             {file("a-pdf", "合同.pdf", docs() / "contract.pdf"), file("a-docx", "合同.docx", docs() / "contract.docx"),
              file("a-pptx", "演示.pptx", docs() / "deck.pptx"), file("a-xlsx", "台账.xlsx", docs() / "ledger.xlsx"),
              file("a-csv", "表.csv", docs() / "table.csv"), file("a-txt", "备注.txt", docs() / "notes.txt"),
              file("a-huge", "超长.txt", docs() / "huge.txt"), file("a-remote", "远程.txt", std::nullopt, remote),
              file("a-gone", "过期.txt", std::nullopt, source.url("/gone.txt"))});
        save("c-shop", "manager", "m-shop", {file("a-shop", "店铺.txt", docs() / "notes.txt")});
    }

    // Documents the user handed over lie in the workspaces, as staged attachments do.
    stdfs::path docs() const {
        return home.path() / "Library/Application Support/OrvaneEcommerceAssistant/workspaces/docs";
    }

    static Json file(const std::string& id, const std::string& name, std::optional<stdfs::path> local,
                     Json url = nullptr) {
        return Json{{"id", id},
                    {"kind", "file"},
                    {"name", name},
                    {"mimeType", "application/octet-stream"},
                    {"sizeBytes", 1},
                    {"localPath", local ? Json(local->string()) : Json(nullptr)},
                    {"sourceUrl", std::move(url)},
                    {"cacheState", "metadata_only"},
                    {"downloadStatus", "remote_only"},
                    {"loadPolicy", "full_on_demand"},
                    {"pinned", false},
                    {"createdAtMs", 1}};
    }

    void save(const std::string& conversation, const std::string& expert, const std::string& message, Json files) {
        const Json saved = program.call("save_conversation", {{"conversation",
                                                               {{"id", conversation},
                                                                {"expertId", expert},
                                                                {"title", "对话"},
                                                                {"lastMessageAtMs", 1},
                                                                {"unreadCount", 0},
                                                                {"pinned", false}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
        for (Json& f : files) f["messageId"] = message;
        const Json stored = program.call("save_message", {{"message",
                                                           {{"id", message},
                                                            {"conversationId", conversation},
                                                            {"role", "user"},
                                                            {"kind", "text"},
                                                            {"content", "资料"},
                                                            {"status", "sent"},
                                                            {"createdAtMs", 1},
                                                            {"attachments", files}}}});
        ASSERT_EQ(stored["ok"], true) << stored.dump();
    }

    Json preview(const std::string& attachment, const std::string& conversation = "c-legal") const {
        return program.call("get_legal_document_preview",
                            {{"expertId", "legal"}, {"conversationId", conversation}, {"attachmentId", attachment}});
    }

    test::TempDir home;
    test::FakeHttpsServer source{test::FakeHttpsServer::Scheme::Http};
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin(), {{"NUVRA_DEV_SOURCE_ORIGIN", source.origin()}}};
};

TEST_F(LegalPreviewProcess, EveryKindOfDocumentAndItsFailures) {
    struct Case {
        std::string attachment;
        std::string kind;
        std::string title;
        std::string contains;
    };
    for (const Case& c : std::vector<Case>{{"a-pdf", "pdf", "合同.pdf", "Article3"},
                                           {"a-docx", "word", "合同.docx", "甲方\n"},
                                           {"a-pptx", "presentation", "演示.pptx", "第 2 页\nSlide 2"},
                                           {"a-xlsx", "spreadsheet", "台账.xlsx", "# 工作表：账\n7\n"},
                                           {"a-csv", "spreadsheet", "表.csv", "a\tb\n1\t2"},
                                           {"a-txt", "text", "备注.txt", "备注"}}) {
        const Json answer = preview(c.attachment);
        ASSERT_EQ(answer["ok"], true) << c.attachment << ": " << answer.dump();
        EXPECT_EQ(answer["value"]["kind"], c.kind) << c.attachment;
        EXPECT_EQ(answer["value"]["title"], c.title) << c.attachment;
        EXPECT_NE(answer["value"]["text"].get<std::string>().find(c.contains), std::string::npos) << answer.dump();
    }

    // A source on the network is fetched once into the object store, under its digest.
    const Json remote = preview("a-remote");
    ASSERT_EQ(remote["ok"], true) << remote.dump();
    EXPECT_EQ(remote["value"]["text"], "remote contract text");
    const std::string digest = crypto::sha256_hex("remote contract text");
    const stdfs::path object = home.path() / "Library/Application Support/OrvaneEcommerceAssistant/cache/objects" /
                               digest.substr(0, 2) / digest;
    EXPECT_EQ(fs::read_file(object).value_or(""), "remote contract text");

    EXPECT_EQ(preview("a-gone")["error"], "document source URL has expired");
    EXPECT_EQ(preview("a-shop", "c-shop")["error"], "法律任务会话不属于当前员工。");
    EXPECT_EQ(preview("a-shop")["error"], "法律资料不属于当前任务会话，请重新引用目标附件。");
    EXPECT_EQ(preview("a-huge")["error"], "document preview failed: 法律资料超过 32MB，请拆分后读取");
}

}  // namespace
}  // namespace nuvra
