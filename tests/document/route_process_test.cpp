// The document route in the real program (headless host) against the local cloud stand-in: a decision
// repaired once with its completed audit row, and the stand-in's own decisions when nothing is queued.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

class DocumentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(program.register_account("document@example.com")["ok"], true);
        const Json saved = program.call("save_expert", {{"expert",
                                                         {{"id", "document"},
                                                          {"name", "文档处理专家"},
                                                          {"role", "document"},
                                                          {"description", "说明"},
                                                          {"avatarLabel", "文"},
                                                          {"status", "ready"}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
    }

    void queue(const std::string& key, const std::string& text) {
        cloud.call(http::Method::Post, "/__control/replies", {{"idempotencyKey", key}, {"body", {{"output_text", text}}}});
    }

    static Json pdf(const std::string& name) { return {{"name", name}, {"kind", "file"}, {"scope", "current"}}; }

    Json route(const std::string& task, const std::string& prompt, Json attachments = {pdf("一.pdf"), pdf("二.pdf")}) {
        return program.call("route_document_agent",
                            {{"userId", "local-user"},
                             {"expertId", "document"},
                             {"taskId", task},
                             {"stepId", task + "-route"},
                             {"memoryEnabled", false},
                             {"request", {{"prompt", prompt}, {"attachments", std::move(attachments)}}}});
    }

    std::vector<std::string> audit_statuses(const std::string& task) const {
        auto connection = sqlite::Connection::open(
            home.path() / "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
        EXPECT_TRUE(connection);
        if (!connection) return {};
        auto statement = connection->prepare(
            "SELECT status FROM tool_calls WHERE task_id = ?1 AND tool_id = 'nuvra.document_route'");
        EXPECT_TRUE(statement);
        if (!statement) return {};
        statement->bind_all(task);
        std::vector<std::string> out;
        for (auto found = statement->step(); found && *found; found = statement->step())
            out.push_back(*statement->get<std::string>(0));
        return out;
    }

    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin()};
};

TEST_F(DocumentProcess, RouteRepairedOnceAndTheStandInsOwnAnswer) {
    queue("task-a:document:route", R"({"route":"merge_pdf","ready":true,"format":"pdf","sourceAttachmentNames":["一.pdf"],"confidence":0.9})");
    queue("task-a:document:route:repair",
          R"({"route":"merge_pdf","ready":true,"format":"pdf","sourceAttachmentNames":["一.pdf","二.pdf"],"confidence":0.9,"saveToDesktop":true})");
    const Json merged = route("task-a", "把两个 PDF 合并，放到桌面");
    ASSERT_EQ(merged["ok"], true) << merged.dump();
    EXPECT_EQ(merged["value"]["sourceAttachmentNames"], Json({"一.pdf", "二.pdf"}));
    EXPECT_EQ(merged["value"]["saveToDesktop"], true);
    EXPECT_EQ(audit_statuses("task-a"), std::vector<std::string>{"completed"});

    const Json plain = route("task-b", "你好");
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    EXPECT_EQ(plain["value"]["route"], "chat");
    EXPECT_TRUE(plain["value"]["reply"].get<std::string>().starts_with("【本地云端替身】文档处理专家")) << plain.dump();
    EXPECT_EQ(audit_statuses("task-b"), std::vector<std::string>{"completed"});
}

// With nothing queued, the stand-in decides from the request's words, and the core's contract accepts it.
TEST_F(DocumentProcess, TheStandInsDecisionsFollowTheRequest) {
    struct Case {
        std::string prompt;
        Json attachments;
        std::string route;
        Json format;
        Json sources;
    };
    const Json two_pdfs = {pdf("一.pdf"), pdf("二.pdf")};
    const Json history_pdfs = {pdf("一.pdf"),
                               {{"name", "旧.pdf"}, {"kind", "file"}, {"scope", "history"}},
                               {{"name", "更旧.pdf"}, {"kind", "file"}, {"scope", "history"}}};
    const std::vector<Case> cases = {
        {"把这两个PDF合并成一个", two_pdfs, "merge_pdf", "pdf", {"一.pdf", "二.pdf"}},
        // One attached PDF: the history's make up the rest, all of them, since they are equally near.
        {"把这两个PDF合并成一个", history_pdfs, "merge_pdf", "pdf", {"一.pdf", "旧.pdf", "更旧.pdf"}},
        {"把这两个PDF合并成一个", Json::array({pdf("一.pdf")}), "clarify", nullptr, Json::array()},
        {"帮我写一份商品上架说明 Word 文档", two_pdfs, "create", "docx", Json::array()},
        {"做一张商品库存 Excel 表格", Json::array(), "create", "xlsx", Json::array()},
        {"做一个新品发布 PPT", Json::array(), "create", "pptx", Json::array()},
        {"Word 的页眉在哪里设置？", Json::array(), "chat", nullptr, Json::array()},
    };
    int n = 0;
    for (const Case& c : cases) {
        const Json decided = route("task-c" + std::to_string(++n), c.prompt, c.attachments);
        ASSERT_EQ(decided["ok"], true) << c.prompt << decided.dump();
        const Json& value = decided["value"];
        EXPECT_EQ(value["route"], c.route) << c.prompt;
        EXPECT_EQ(value["format"], c.format) << c.prompt;
        EXPECT_EQ(value["sourceAttachmentNames"], c.sources) << c.prompt;
        EXPECT_EQ(value["ready"], c.route != "clarify") << c.prompt;
    }
}

}  // namespace
}  // namespace nuvra
