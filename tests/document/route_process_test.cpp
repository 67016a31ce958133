// The document route in the real program (headless host) against the local cloud stand-in: a decision
// repaired once with its completed audit row, and the stand-in's own answer when nothing is queued.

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

    Json route(const std::string& task, const std::string& prompt) {
        return program.call("route_document_agent",
                            {{"userId", "local-user"},
                             {"expertId", "document"},
                             {"taskId", task},
                             {"stepId", task + "-route"},
                             {"memoryEnabled", false},
                             {"request",
                              {{"prompt", prompt},
                               {"attachments",
                                {{{"name", "一.pdf"}, {"kind", "file"}, {"scope", "current"}},
                                 {{"name", "二.pdf"}, {"kind", "file"}, {"scope", "current"}}}}}}});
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

}  // namespace
}  // namespace nuvra
