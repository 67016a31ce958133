// The finance router against a scripted model: both stages' message lists, the idempotency keys, the
// correction calls and their limits, and what the confirmation stage fills in.

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "experts/finance/finance_agent.hpp"
#include "experts/finance/prompts.hpp"
#include "store_manager/router_fixture.hpp"
#include "finance/decisions.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace fa = finance_agent;

using finance_test::chat;
using finance_test::consult;
using finance_test::with;

FinanceAttachmentContext file(std::string name, std::string scope) {
    std::string key = "key-" + scope;
    return {
        .name = std::move(name), .kind = "file", .scope = std::move(scope), .resource_key = std::move(key)};
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

class FinanceRouter : public ::testing::Test {
  protected:
    FinanceResult<FinanceRouteDecision> initial(const FinanceAgentRequest& request) {
        return fa::route_internal(*model.client, request, std::nullopt, "t1", false);
    }
    FinanceResult<FinanceRouteDecision> confirm(const FinanceAgentRequest& request, const Json& first) {
        auto decision = fa::read_decision(first.dump());
        EXPECT_TRUE(decision) << decision.error();
        return fa::route_with_context(*model.client, request, *decision, "t1");
    }
    // The messages of the model call `index` as role and content pairs.
    std::vector<std::pair<std::string, std::string>> messages(std::size_t index) {
        std::vector<std::pair<std::string, std::string>> out;
        const Json body = model.bodies().at(index);
        for (const Json& m : body["messages"]) out.emplace_back(m["role"], m["content"]);
        return out;
    }

    FinanceAgentRequest request() {
        FinanceAgentRequest r;
        r.prompt = "  按刚才的数据重算  ";
        r.attachments = {file("本次.xlsx", "current"), file("库.xlsx", "library"),
                         file("引用.xlsx", "quoted"), file("旧.xlsx", "history")};
        r.history = {Json{{"role", "system"}, {"content", "规则"}}, Json{{"role", "user"}, {"content", "  "}},
                     Json("文本"), Json{{"role", "user"}, {"content", " 上月收入 100 "}},
                     Json{{"role", "assistant"}, {"content", "已记录"}}};
        r.task_context = "  任务状态";
        r.memory_context = "  偏好：按季度报表";
        return r;
    }

    test::ModelService model;
};

TEST_F(FinanceRouter, InitialStageSeesCurrentFilesAndHistoryAsData) {
    model.reply_text("```json\n" + with(chat(), {{"routerModel", "other"}, {"confidence", 1.7}}).dump() +
                     "\n```");
    const auto decision = initial(request());
    ASSERT_TRUE(decision) << decision.error().display();
    EXPECT_EQ(decision->router_model, "gemini-3.8-flash");
    EXPECT_EQ(decision->confidence, 1.0);

    const Json body = model.bodies().at(0);
    EXPECT_EQ(body["model"], "gemini-3.8-flash");
    EXPECT_EQ(body["prompt"], "按刚才的数据重算");
    EXPECT_EQ(model.idempotency_keys(), std::vector<std::string>{"t1:finance-route:initial"});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"system", std::string(fa::kInitialPrompt)},
        {"system",
         std::string(fa::kFilesIntro) +
             R"({"fileInventoryComplete":false,"files":[{"kind":"file","mimeType":null,"name":"本次.xlsx",)"
             R"("resourceKey":"key-current","scope":"current","sizeBytes":null},{"kind":"file","mimeType":null,)"
             R"("name":"引用.xlsx","resourceKey":"key-quoted","scope":"quoted","sizeBytes":null}]})"},
        {"system",
         std::string(fa::kHistoryIntro) +
             R"([{"content":"上月收入 100","role":"user"},{"content":"已记录","role":"assistant"}])"},
        {"user", "按刚才的数据重算"},
    };
    const auto sent = messages(0);
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], expected[i]) << i;
    EXPECT_TRUE(sent[0] == expected[0]);
}

TEST_F(FinanceRouter, InitialStageWithoutUsableHistoryAndWithTheCompleteInventory) {
    FinanceAgentRequest r = request();
    r.history = {Json{{"role", "system"}, {"content", "x"}}};
    r.file_inventory_complete = true;
    model.reply_text(chat().dump());
    ASSERT_TRUE(initial(r));
    const auto sent = messages(0);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[1].second.find("库.xlsx"), std::string::npos);
    EXPECT_NE(sent[1].second.find("旧.xlsx"), std::string::npos);
}

TEST_F(FinanceRouter, HistoryKeepsTheLastTwentyValidItemsCut) {
    FinanceAgentRequest r = request();
    r.history.clear();
    for (int i = 0; i < 25; ++i)
        r.history.push_back(Json{{"role", "user"}, {"content", "第" + std::to_string(i)}});
    r.history.push_back(Json{{"role", "assistant"}, {"content", repeat("长", 4001)}});
    model.reply_text(chat().dump());
    ASSERT_TRUE(initial(r));
    const Json shown = Json::parse(messages(0)[2].second.substr(fa::kHistoryIntro.size()));
    ASSERT_EQ(shown.size(), 20u);
    EXPECT_EQ(shown[0]["content"], "第6");
    EXPECT_EQ(shown[19]["content"], repeat("长", 4000));
}

TEST_F(FinanceRouter, ConfirmationSeesWhatWasAskedFor) {
    FinanceAgentRequest r = request();
    r.task_context = "  " + repeat("任", 6100);
    r.memory_context = " " + repeat("忆", 6100);
    const Json first = with(consult(), {{"needsContext", true},
                                        {"needsMemory", true},
                                        {"contextScopes", {"documents", "conversation", "tasks"}},
                                        {"confidence", 0.3}});
    model.reply_text(
        with(chat(), {{"appliedContextScopes", Json::array()}, {"memoryApplied", false}}).dump());
    const auto decision = confirm(r, first);
    ASSERT_TRUE(decision) << decision.error().display();
    EXPECT_EQ(decision->applied_context_scopes,
              (std::vector{FinanceContextScope::Documents, FinanceContextScope::Conversation,
                           FinanceContextScope::Tasks}));
    EXPECT_TRUE(decision->memory_applied);
    EXPECT_EQ(model.idempotency_keys(), std::vector<std::string>{"t1:finance-route:context-confirmation"});

    const auto sent = messages(0);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0].second, std::string(fa::kConfirmationPrompt));
    EXPECT_TRUE(sent[0].second.starts_with(fa::kInitialPrompt));
    for (const char* name : {"本次.xlsx", "库.xlsx", "引用.xlsx", "旧.xlsx"})
        EXPECT_NE(sent[1].second.find(name), std::string::npos) << name;
    auto first_read = fa::read_decision(first.dump());
    EXPECT_EQ(sent[2].second, std::string(fa::kFirstDecisionIntro) + json_record::to_text(*first_read));
    // Untrimmed text cut to its first 6000 characters.
    EXPECT_EQ(sent[3].second, std::string(fa::kTaskContextIntro) + "  " + repeat("任", 5998));
    EXPECT_EQ(sent[4].second, std::string(fa::kMemoryIntro) + " " + repeat("忆", 5999));
    const std::vector<std::pair<std::string, std::string>> tail = {
        {"user", "上月收入 100"}, {"assistant", "已记录"}, {"user", "按刚才的数据重算"}};
    EXPECT_EQ(std::vector(sent.begin() + 5, sent.end()), tail);
}

TEST_F(FinanceRouter, ConfirmationShowsNoUnaskedContext) {
    struct Case {
        const char* what;
        Json first;
        std::optional<std::string> memory;
        std::size_t messages;
        bool memory_applied;
    };
    const std::vector<Case> cases = {
        {"memory only", with(consult(), {{"needsMemory", true}}), "偏好", 5, true},
        {"memory asked but blank", with(consult(), {{"needsMemory", true}}), " \n ", 4, false},
        {"tasks asked but memory not",
         with(consult(), {{"needsContext", true}, {"contextScopes", {"tasks"}}}), "偏好", 5, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        FinanceAgentRequest r = request();
        r.memory_context = c.memory;
        model.reply_text(chat().dump());
        const auto decision = confirm(r, c.first);
        ASSERT_TRUE(decision) << c.what;
        EXPECT_EQ(decision->memory_applied, c.memory_applied) << c.what;
        const auto sent = messages(i);
        EXPECT_EQ(sent.size(), c.messages) << c.what;
        // Only current and quoted files: "documents" was not asked for.
        EXPECT_EQ(sent[1].second.find("库.xlsx"), std::string::npos) << c.what;
    }
}

TEST_F(FinanceRouter, AContextAskingInitialDecisionKeepsItsOwnContextFields) {
    model.reply_text(with(consult(), {{"needsContext", true},
                                      {"contextScopes", {"conversation"}},
                                      {"appliedContextScopes", {"tasks"}},
                                      {"memoryApplied", true},
                                      {"confidence", 0.2}})
                         .dump());
    const auto decision = initial(request());
    ASSERT_TRUE(decision) << decision.error().display();
    EXPECT_EQ(decision->applied_context_scopes, std::vector{FinanceContextScope::Tasks});
    EXPECT_TRUE(decision->memory_applied);
}

TEST_F(FinanceRouter, CorrectionsCarryTheRejectedReplyAndTheConflict) {
    const std::string low = with(consult(), {{"confidence", 0.5}, {"note", repeat("长", 6100)}}).dump();
    model.reply_text(low);
    model.reply_text("不是 JSON");
    model.reply_text(consult().dump());
    const auto decision = initial(request());
    ASSERT_TRUE(decision) << decision.error().display();
    EXPECT_EQ(decision->route, FinanceRoute::FinanceConsult);
    EXPECT_EQ(model.idempotency_keys(),
              (std::vector<std::string>{"t1:finance-route:initial",
                                        "t1:finance-route:initial:semantic-correction-1",
                                        "t1:finance-route:initial:semantic-correction-2"}));

    const auto first = messages(1);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[4].first, "assistant");
    EXPECT_EQ(first[4].second, std::string(text::truncate_chars(low, 6000)));
    EXPECT_EQ(first[5], (std::pair<std::string, std::string>{
                            "system", std::string(fa::kCorrectionPrefix) +
                                          "low-confidence decisions must request clarification" +
                                          std::string(fa::kCorrectionText)}));
    const auto second = messages(2);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(second[6].second, "不是 JSON");
    EXPECT_EQ(second[7].second, std::string(fa::kCorrectionPrefix) +
                                    "finance router returned invalid output: JSON object start is missing" +
                                    std::string(fa::kCorrectionText));
    EXPECT_EQ(std::string(fa::kCorrectionText).size(), 1053u);
}

TEST_F(FinanceRouter, AStageEndsAfterTwoCorrections) {
    struct Case {
        const char* what;
        std::vector<std::string> replies;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"checks fail three times",
         {with(consult(), {{"confidence", 0.1}}).dump(), "x",
          with(consult(), {{"reply", nullptr}, {"confidence", -0.3}}).dump()},
         "finance router returned invalid output: low-confidence decisions must request clarification"},
        {"the last reply does not decode",
         {"x", "y", "} {"},
         "finance router returned invalid output: JSON object delimiters are reversed"},
    };
    for (const Case& c : cases) {
        for (const std::string& reply : c.replies) model.reply_text(reply);
        const auto decision = initial(request());
        ASSERT_FALSE(decision) << c.what;
        EXPECT_EQ(decision.error().display(), c.error) << c.what;
    }
    EXPECT_EQ(model.bodies().size(), 6u);
}

TEST_F(FinanceRouter, FailuresWithoutCorrection) {
    // No text in the first reply, or in a correction's.
    model.reply(Json{{"text", "  "}});
    EXPECT_EQ(initial(request()).error().display(),
              "finance router returned invalid output: response has no text content");
    model.reply_text("x");
    model.reply(Json::object());
    EXPECT_EQ(initial(request()).error().display(),
              "finance router returned invalid output: semantic correction response has no text content");
    // A cloud error.
    model.reply(Json{{"detail", {{"code", "NOT_LOGGED_IN"}, {"message", "请先登录"}}}}, 401);
    const auto signed_out = initial(request());
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().kind(), FinanceAgentError::Kind::Cloud);
    // No matches reported without the complete inventory: refused after the one call.
    model.reply_text(Json{
        {"route", "finance_document"},
        {"sourceType", "none"},
        {"documentAction", "delete"},
        {"deleteNoMatches", true},
        {"confidence",
         0.9}}.dump());
    EXPECT_EQ(initial(request()).error().display(),
              "finance router returned invalid output: deleteNoMatches requires a complete file inventory");
    EXPECT_EQ(model.bodies().size(), 5u);
}

TEST_F(FinanceRouter, PromptLengthIsCheckedBeforeAnyCall) {
    FinanceAgentRequest r = request();
    for (const std::string& prompt : {std::string(" \n\u3000 "), repeat("税", 4001)}) {
        r.prompt = prompt;
        const auto refused = initial(r);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "invalid finance request: prompt must contain 1 to 4000 characters");
    }
    EXPECT_TRUE(model.bodies().empty());
    r.prompt = repeat("税", 4000);
    model.reply_text(chat().dump());
    EXPECT_TRUE(initial(r));
}

// A draft beyond its lengths reads (the reader checks no lengths) but breaks the output schema: it is
// corrected instead of reaching the audit row.
TEST_F(FinanceRouter, SchemaFaultsAreCorrected) {
    const Json long_draft{
        {"scenario", repeat("场", 161)}, {"problemSummary", "p"}, {"goalSummary", "g"},
        {"methodSteps", {"m"}},          {"applicability", "a"},  {"platform", nullptr},
        {"industry", nullptr},           {"category", nullptr},   {"knowledgeCategories", Json::array()}};
    model.reply_text(with(consult(), {{"experienceDraft", long_draft}}).dump());
    model.reply_text(with(consult(), {{"contextScopes", {"tasks", "tasks"}}, {"needsContext", true}}).dump());
    model.reply_text(consult().dump());
    const auto decision = initial(request());
    ASSERT_TRUE(decision) << decision.error().display();
    EXPECT_EQ(model.bodies().size(), 3u);
    for (std::size_t call : {1u, 2u}) {
        const std::string conflict = messages(call).back().second;
        EXPECT_TRUE(conflict.starts_with(std::string(fa::kCorrectionPrefix) + "tool output is invalid: "))
            << conflict;
    }
}

}  // namespace
}  // namespace nuvra
