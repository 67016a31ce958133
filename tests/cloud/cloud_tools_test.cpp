// The gated cloud tools through their commands: the real access gate on a temporary store, the cloud
// client against the fake server.

#include <gtest/gtest.h>

#include "cloud/cloud_chat_tool.hpp"
#include "cloud/knowledge_tools.hpp"
#include "cloud/tool_commands.hpp"
#include "cloud/web_search_tool.hpp"
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/fake_shell.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;
using Kind = CloudClientError::Kind;

constexpr std::string_view kChatPath = "/api/cloud/model-call/chat";
constexpr std::string_view kSearchPath = "/api/app/knowledge/search";
constexpr std::string_view kCandidatesPath = "/api/app/knowledge/candidates";
constexpr std::string_view kMcpPath = "/api/mcp";

// One `tool_calls` row.
struct Audit {
    std::string call_id, status, error_code, input_json, output_json, error_json;
};

class CloudTools : public test::CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in("tok-1");
        auto opened = TaskStore::open(store_dir.path() / "data" / "nuvra.db");
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::move(*opened);
        for (ToolDefinition definition : {cloud_chat_definition(), knowledge_search_definition(),
                                          knowledge_candidates_definition(), web_search_definition()}) {
            auto registered = registry->register_tool(std::move(definition));
            ASSERT_TRUE(registered) << registered.error().display();
        }
        for (std::string_view tool : {"cloud.chat", "nuvra.knowledge_search", "nuvra.knowledge_candidates",
                                      "nuvra.web_search"})
            ASSERT_TRUE(tool_rows::set_tool_grant(*store, "legal", tool, "local-user", true));
        state.manage(client);
        state.manage(store);
        state.manage(registry);
        register_cloud_tool_commands(table);
    }

    void TearDown() override { runtime.blocking_pool.shutdown(); }

    // The reply as compact JSON text, or the error text prefixed with "error: ".
    std::string call(const std::string& name, const Json& args) {
        const auto* entry = table.find(name);
        if (!entry) return "error: no command " + name;
        const ipc::CommandContext ctx{state, shell, runtime, entry->name};
        const ipc::Reply reply = entry->handler(ctx, args);
        return reply ? json_record::dump(*reply) : "error: " + reply.error();
    }

    static Json args(const Json& request, std::string expert = "legal") {
        return {{"userId", "u1"}, {"expertId", std::move(expert)}, {"taskId", "task-1"}, {"stepId", "step-1"},
                {"request", request}};
    }

    std::vector<Audit> audits() {
        auto rows = store->read([](sqlite::Connection& c) -> StoreResult<test::Rows> {
            auto stmt = c.prepare(
                "SELECT call_id, status, IFNULL(error_code, ''), input_json, IFNULL(output_json, ''), "
                "IFNULL(error_json, '') FROM tool_calls ORDER BY created_at_ms, rowid");
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            auto collected = test::collect_rows(*stmt);
            if (!collected) return std::unexpected(TaskStoreError(collected.error()));
            return std::move(*collected);
        });
        EXPECT_TRUE(rows);
        std::vector<Audit> out;
        if (rows)
            for (const auto& row : *rows) out.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
        return out;
    }

    Audit last_audit() {
        auto all = audits();
        if (all.empty()) {
            ADD_FAILURE() << "no audit row";
            return {};
        }
        return all.back();
    }

    void exec(std::string_view sql) {
        auto done = store->write([sql](sqlite::Connection& c) -> StoreResult<void> {
            if (auto ran = c.execute(sql); !ran) return std::unexpected(TaskStoreError(ran.error()));
            return {};
        });
        ASSERT_TRUE(done) << done.error().display();
    }

    std::vector<test::ReceivedRequest> requests_to(std::string_view path) const {
        std::vector<test::ReceivedRequest> found;
        for (auto& request : server.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }

    // The six reads of the account overview, for the account `user`.
    void script_overview(const Json& user) {
        server.set_default("GET", "/api/cloud/teams",
                           FakeReply::json(200, {{"active_scope", {{"type", "personal"}}}, {"items", Json::array()}}));
        server.set_default("GET", "/api/cloud/teams/current", FakeReply::json(200, {{"team", nullptr}}));
        server.set_default("GET", "/api/cloud/me", FakeReply::json(200, user.is_null() ? Json::object() : Json{{"user", user}}));
        server.set_default("GET", "/api/cloud/wallet", FakeReply::json(200, {{"balance", 1}}));
        server.set_default("GET", "/api/cloud/billing/membership", FakeReply::json(200, {{"plan", "free"}}));
        server.set_default("GET", "/api/cloud/usage", FakeReply::json(200, {{"items", Json::array()}}));
    }

    test::TempDir store_dir;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{1, 2};
    test::FakeClock clock;
};

// ---------------------------------------------------------------- cloud chat

class CloudChatTool : public CloudTools {
  protected:
    void SetUp() override {
        CloudTools::SetUp();
        script_overview({{"id", "u1"}});
    }

    static Json chat_args(const Json& request, const Json& extra = Json::object()) {
        Json a = args(request);
        a.update(extra);
        return a;
    }

    static Json chat_request() { return {{"prompt", "写一段文案"}, {"taskId", "chat-key-1"}}; }
};

TEST_F(CloudChatTool, AnswersTheReplyAndCompletesTheRow) {
    server.enqueue("POST", std::string(kChatPath), FakeReply::json(200, {{"output_text", "好的"}, {"usage", 1}}));
    Json a = chat_args(chat_request());
    a["userId"] = " u1 ";
    EXPECT_EQ(call("run_cloud_chat", a), R"({"output_text":"好的","usage":1})");

    const auto chats = requests_to(kChatPath);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].header("Idempotency-Key"), "chat-key-1");
    EXPECT_EQ(chats[0].body,
              R"({"extra_payload":null,"messages":null,"model":null,"prompt":"写一段文案","source":"assistant","task_id":"chat-key-1"})");

    const Audit row = last_audit();
    EXPECT_TRUE(row.call_id.starts_with("cloud-chat-")) << row.call_id;
    EXPECT_EQ(row.status, "completed");
    // The stored input leaves out an absent extra payload.
    EXPECT_EQ(row.input_json, R"({"messages":null,"model":null,"prompt":"写一段文案","taskId":"chat-key-1"})");
    EXPECT_EQ(row.output_json, R"({"output_text":"好的","usage":1})");
}

TEST_F(CloudChatTool, AccountRecheckStopsBeforeTheGate) {
    struct Case {
        Json user;  // null: no `user` member
        std::string user_id;
    };
    const Case cases[] = {{{{"id", "u1"}}, "U1"}, {nullptr, "u1"}, {{{"id", 7}}, "7"}, {{{"id", "  "}}, " "}};
    for (const Case& c : cases) {
        script_overview(c.user);
        Json a = chat_args(chat_request());
        a["userId"] = c.user_id;
        EXPECT_EQ(call("run_cloud_chat", a), "error: 登录账户已变化，本次任务已停止，未调用模型。") << c.user.dump();
    }
    credentials->remove(CloudClient::kCredentialService, CloudClient::kCredentialAccount);
    EXPECT_EQ(call("run_cloud_chat", chat_args(chat_request())), "error: not logged in to Nuvra Cloud");

    EXPECT_TRUE(audits().empty());
    EXPECT_TRUE(requests_to(kChatPath).empty());
}

TEST_F(CloudChatTool, GateRefusalsLeaveTheirRowsAndSendNothing) {
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "legal", "confirm"));
    EXPECT_EQ(call("run_cloud_chat", chat_args(chat_request())), "error: execution mode requires confirmation");
    EXPECT_EQ(last_audit().status, "waiting_confirmation");

    EXPECT_EQ(call("run_cloud_chat", chat_args({{"prompt", "p"}, {"extraPayload", "hot"}}, {{"confirmed", true}})).rfind(
                  "error: tool input is invalid: ", 0),
              0u);
    EXPECT_EQ(last_audit().status, "rejected");
    EXPECT_EQ(last_audit().error_code, "INVALID_ARGUMENT");

    Json other = chat_args(chat_request());
    other["expertId"] = "finance";
    EXPECT_EQ(call("run_cloud_chat", other), "error: tool cloud.chat is not authorized for expert finance");
    EXPECT_EQ(last_audit().status, "denied");
    EXPECT_TRUE(requests_to(kChatPath).empty());

    // Confirmed, the same expert runs.
    server.enqueue("POST", std::string(kChatPath), FakeReply::json(200, {{"text", "ok"}}));
    EXPECT_EQ(call("run_cloud_chat", chat_args(chat_request(), {{"confirmed", true}})), R"({"text":"ok"})");
    EXPECT_EQ(last_audit().status, "completed");
}

TEST_F(CloudChatTool, FailedChatsFinishTheRowFailed) {
    struct Case {
        FakeReply reply;
        std::string answer;
        std::string code;
    };
    const Case cases[] = {
        {FakeReply::json(402, {{"detail", {{"code", "INSUFFICIENT_BALANCE"}, {"message", "余额不足"}}}}),
         "insufficient Nuvra credits: 余额不足", "PERMISSION_DENIED"},
        {FakeReply::json(401, {{"detail", {{"code", "SESSION_REPLACED"}, {"message", "m"}}}}),
         "Nuvra Cloud session was replaced by another device", "INTERNAL_ERROR"},
        // Not an object: the chat ran, so the row is finished rather than left "ready".
        {FakeReply::json(200, Json::array({1})), "cloud model output must be an object", "INTERNAL_ERROR"},
    };
    for (const Case& c : cases) {
        server.enqueue("POST", std::string(kChatPath), c.reply);
        EXPECT_EQ(call("run_cloud_chat", chat_args(chat_request())), "error: " + c.answer);
        const Audit row = last_audit();
        EXPECT_EQ(row.status, "failed") << c.answer;
        EXPECT_EQ(row.error_code, c.code) << c.answer;
        const Json error = Json::parse(row.error_json);
        EXPECT_EQ(error["message"], c.answer);
        EXPECT_EQ(error["userMessage"], c.answer);
        EXPECT_EQ(error["retryable"], false);
    }
}

TEST_F(CloudChatTool, AnAuditThatCannotBeWrittenStillAnswersThePaidReply) {
    exec("CREATE TRIGGER refuse_finish BEFORE UPDATE OF finished_at_ms ON tool_calls "
         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    server.enqueue("POST", std::string(kChatPath), FakeReply::json(200, {{"output_text", "已付费的回答"}}));
    EXPECT_EQ(call("run_cloud_chat", chat_args(chat_request())), R"({"output_text":"已付费的回答"})");
    EXPECT_EQ(requests_to(kChatPath).size(), 1u);
}

TEST_F(CloudChatTool, RemembersTheExchangeUnlessMemoryIsOff) {
    test::TempDir memory_root;
    auto memory = MemoryPluginService::create(memory_root.path() / "modules", NUVRA_TEST_RESOURCE_DIR,
                                              memory_root.path() / "memory");
    ASSERT_TRUE(memory) << memory.error().display();
    state.manage(*memory);
    server.set_default("POST", std::string(kChatPath), FakeReply::json(200, {{"text", "  已记下，按公司规定执行。 "}}));

    const Json off{{"prompt", "我们公司规定合同纠纷统一由上海仲裁委员会仲裁"}, {"taskId", "chat-off"}};
    EXPECT_EQ(call("run_cloud_chat", chat_args(off, {{"memoryEnabled", false}})).rfind("error", 0), std::string::npos);
    const Json on{{"prompt", "我们店铺的退货规则是签收后七天内无理由退货"}, {"taskId", "chat-on"}};
    EXPECT_EQ(call("run_cloud_chat", chat_args(on)).rfind("error", 0), std::string::npos);
    runtime.blocking_pool.shutdown();  // lets the detached memory write finish

    auto listed = (*memory)->list("u1", "legal");
    ASSERT_TRUE(listed) << listed.error().display();
    const std::string text = listed->dump();
    EXPECT_NE(text.find("七天内无理由退货"), std::string::npos) << text;
    EXPECT_EQ(text.find("仲裁"), std::string::npos) << text;
}

TEST(CloudChatErrors, CodesAndRetryFlagByKind) {
    struct Case {
        CloudClientError error;
        std::string chat_code;
        bool chat_retryable;
        std::string value_code;
    };
    const Case cases[] = {
        {CloudClientError::invalid_argument("x"), "INVALID_ARGUMENT", false, "INVALID_ARGUMENT"},
        {CloudClientError::not_logged_in(), "AUTH_REQUIRED", false, "AUTH_REQUIRED"},
        {CloudClientError::auth_expired(), "AUTH_REQUIRED", false, "AUTH_REQUIRED"},
        {CloudClientError::session_replaced(), "INTERNAL_ERROR", false, "DEPENDENCY_UNAVAILABLE"},
        {CloudClientError::insufficient_balance("m"), "PERMISSION_DENIED", false, "DEPENDENCY_UNAVAILABLE"},
        {CloudClientError::offline("down"), "NETWORK_ERROR", true, "NETWORK_ERROR"},
        {CloudClientError::api(500, "m"), "INTERNAL_ERROR", false, "DEPENDENCY_UNAVAILABLE"},
        {CloudClientError::response_interrupted("cut"), "INTERNAL_ERROR", false, "DEPENDENCY_UNAVAILABLE"},
        {CloudClientError::protocol("p"), "INTERNAL_ERROR", false, "DEPENDENCY_UNAVAILABLE"},
        {CloudClientError::credential("c"), "INTERNAL_ERROR", false, "DEPENDENCY_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        const ToolError chat = cloud_chat_tool_error(c.error);
        EXPECT_EQ(json_record::enum_name(chat.code), c.chat_code) << c.error.debug();
        EXPECT_EQ(chat.retryable, c.chat_retryable) << c.error.debug();
        EXPECT_EQ(chat.message, c.error.display());
        const ToolError value = cloud_value_tool_error(c.error);
        EXPECT_EQ(json_record::enum_name(value.code), c.value_code) << c.error.debug();
        EXPECT_FALSE(value.retryable);
        EXPECT_FALSE(value.details.has_value());
    }
}

TEST(CloudReplyText, FirstNonBlankTextWins) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"output_text": " a ", "text": "b"})", "a"},
        {R"({"text": "  ", "content": "hi"})", "hi"},
        {R"({"output_text": 5, "content": "c"})", "c"},
        {R"({"response": {"choices": [{"message": {"content": " d "}}]}})", "d"},
        {R"({"response": {"choices": [{"message": {"content": [{"text": "a"}, {"image": 1}, {"text": "b"}]}}]}})", "a\nb"},
        {R"({"response": {"choices": [{"message": {"content": [{"text": " "}]}}]}})", std::nullopt},
        {R"({"response": {"choices": []}, "text": ""})", std::nullopt},
        {R"(["x"])", std::nullopt},
    };
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(cloud_reply_text(Json::parse(reply), cloud_chat_tool::kMemoryReplyPlaces), expected)
            << reply;

    // The routers read the first choice's content only as a text: a list of parts is no reply text there.
    const Json parts =
        Json::parse(R"({"response": {"choices": [{"message": {"content": [{"text": "a"}]}}]}})");
    EXPECT_EQ(cloud_reply_text(parts, cloud_chat_tool::kReplyPlaces), std::nullopt);
}

// ---------------------------------------------------------------- knowledge search

Json search_request(Json query, Json category, Json platform, Json top_k) {
    Json request{{"query", std::move(query)}, {"category", std::move(category)}, {"topK", std::move(top_k)}};
    if (!platform.is_null()) request["platform"] = std::move(platform);
    return request;
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST_F(CloudTools, KnowledgeSearchArgumentTable) {
    server.set_default("POST", std::string(kSearchPath), FakeReply::json(200, {{"results", Json::array()}}));
    const std::string invalid_input = "error: tool input is invalid: ";
    struct Case {
        Json request;
        std::string outcome;  // "sent <body>", the exact error, or a prefix ending in ": "
        std::string status;   // audit row; empty: no row
    };
    const Case cases[] = {
        {search_request(" 合同 ", "legal", nullptr, 3), R"(sent {"category":"legal","platform":null,"query":"合同","top_k":3})",
         "completed"},
        {search_request("脚本", "short_video_scripts", "wechat_channels", 12),
         R"(sent {"category":"short_video_scripts","platform":"wechat_channels","query":"脚本","top_k":12})", "completed"},
        {search_request(repeat("法", 4000), "operations", nullptr, 1), "sent", "completed"},
        {search_request(repeat("法", 4001), "legal", nullptr, 1), invalid_input, "rejected"},
        {search_request("   ", "legal", nullptr, 1), "error: invalid cloud request: invalid knowledge query", "failed"},
        {search_request("q", "legal", "douyin", 1), "error: invalid cloud request: invalid knowledge query", "failed"},
        {search_request("q", "live_scripts", nullptr, 1), "error: invalid cloud request: invalid knowledge query", "failed"},
        {search_request("q", "live_scripts", "DOUYIN", 1), invalid_input, "rejected"},
        {search_request("q", "Legal", nullptr, 1), invalid_input, "rejected"},
        {search_request("q", "legal", nullptr, 0), invalid_input, "rejected"},
        {search_request("q", "legal", nullptr, 13), invalid_input, "rejected"},
        {search_request("q", "legal", nullptr, 1.5), "error: invalid args `request` for command `search_knowledge`: ", ""},
        {search_request("q", "legal", nullptr, -1), "error: invalid args `request` for command `search_knowledge`: ", ""},
    };
    for (const Case& c : cases) {
        const std::size_t rows_before = audits().size();
        const std::size_t sent_before = requests_to(kSearchPath).size();
        const std::string answer = call("search_knowledge", args(c.request));
        const auto sent = requests_to(kSearchPath);
        if (c.outcome.starts_with("sent")) {
            EXPECT_EQ(answer, R"({"results":[]})") << c.request.dump();
            ASSERT_EQ(sent.size(), sent_before + 1) << c.request.dump();
            if (c.outcome.size() > 4) { EXPECT_EQ(sent.back().body, c.outcome.substr(5)); }
        } else {
            EXPECT_EQ(sent.size(), sent_before) << c.request.dump();
            if (c.outcome.ends_with(": ")) {
                EXPECT_TRUE(answer.starts_with(c.outcome)) << answer;
            } else {
                EXPECT_EQ(answer, c.outcome) << c.request.dump();
            }
        }
        const auto rows = audits();
        if (c.status.empty()) {
            EXPECT_EQ(rows.size(), rows_before) << c.request.dump();
            continue;
        }
        ASSERT_EQ(rows.size(), rows_before + 1) << c.request.dump();
        EXPECT_EQ(rows.back().status, c.status) << c.request.dump();
        if (c.status == "failed") { EXPECT_EQ(rows.back().error_code, "INVALID_ARGUMENT"); }
    }
    // The audit keeps the query as the page sent it.
    EXPECT_EQ(audits().front().input_json, R"({"category":"legal","platform":null,"query":" 合同 ","topK":3})");
    EXPECT_TRUE(audits().front().call_id.starts_with("knowledge-search-"));
}

TEST_F(CloudTools, KnowledgeToolsSkipConfirmationButNotTheAnswerMode) {
    server.set_default("POST", std::string(kSearchPath), FakeReply::json(200, {{"results", Json::array()}}));
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "legal", "confirm"));
    EXPECT_EQ(call("search_knowledge", args(search_request("q", "legal", nullptr, 1))), R"({"results":[]})");
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "legal", "answer"));
    EXPECT_EQ(call("search_knowledge", args(search_request("q", "legal", nullptr, 1))),
              "error: execution mode does not allow tools");
    EXPECT_EQ(last_audit().status, "blocked");
    EXPECT_EQ(call("search_knowledge", args(search_request("q", "legal", nullptr, 1), "manager")),
              "error: tool nuvra.knowledge_search is not authorized for expert manager");
    EXPECT_EQ(last_audit().status, "denied");
}

TEST_F(CloudTools, CloudValueOutcomesFinishTheRow) {
    struct Case {
        FakeReply reply;
        std::string answer;
        std::string status;
        std::string code;
    };
    const Case cases[] = {
        {FakeReply::json(200, {{"items", {1}}}), R"({"items":[1]})", "completed", ""},
        {FakeReply::json(200, Json::array({1})), "error: cloud output must be an object", "failed", "DEPENDENCY_UNAVAILABLE"},
        {FakeReply::json(500, {{"detail", {{"code", "BOOM"}, {"message", "坏了"}}}}),
         "error: Nuvra Cloud API returned HTTP 500: 坏了", "failed", "DEPENDENCY_UNAVAILABLE"},
        {FakeReply::json(401, {{"detail", {{"code", "AUTH_EXPIRED"}, {"message", "m"}}}}),
         "error: Nuvra Cloud login has expired", "failed", "AUTH_REQUIRED"},
    };
    for (const Case& c : cases) {
        server.enqueue("POST", std::string(kSearchPath), c.reply);
        EXPECT_EQ(call("search_knowledge", args(search_request("q", "finance", nullptr, 2))), c.answer);
        const Audit row = last_audit();
        EXPECT_EQ(row.status, c.status) << c.answer;
        EXPECT_EQ(row.error_code, c.code) << c.answer;
    }
    // A reply the store cannot record answers the gate's error, not the reply.
    exec("CREATE TRIGGER refuse_finish BEFORE UPDATE OF finished_at_ms ON tool_calls "
         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    server.enqueue("POST", std::string(kSearchPath), FakeReply::json(200, {{"results", Json::array()}}));
    const std::string answer = call("search_knowledge", args(search_request("q", "finance", nullptr, 2)));
    EXPECT_TRUE(answer.starts_with("error: ") && answer.find("disk is full") != std::string::npos) << answer;
    EXPECT_EQ(last_audit().status, "ready");
}

// ---------------------------------------------------------------- knowledge candidates

Json source(Json title, Json url, Json summary = "摘要") {
    return {{"title", std::move(title)}, {"url", std::move(url)}, {"summary", std::move(summary)}};
}

Json candidates(Json query, Json sources) {
    return {{"query", std::move(query)}, {"category", "legal"}, {"sources", std::move(sources)}};
}

TEST_F(CloudTools, KnowledgeCandidatesArgumentTable) {
    server.set_default("POST", std::string(kCandidatesPath), FakeReply::json(200, {{"accepted", 1}}));
    const std::string invalid_source = "error: invalid cloud request: knowledge candidate source is invalid";
    const std::string invalid_input = "error: tool input is invalid: ";
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i) ten.push_back(source("t", "https://a.example/" + std::to_string(i)));
    Json eleven = ten;
    eleven.push_back(source("t", "https://a.example/x"));
    const std::string url_4000 = "https://" + repeat("a", 3992);

    struct Case {
        Json request;
        std::string outcome;  // "sent", the exact error, or a prefix ending in ": "
        std::string status;
    };
    const Case cases[] = {
        {candidates("问题", ten), "sent", "completed"},
        {candidates("问题", eleven), invalid_input, "rejected"},
        {candidates("问题", Json::array()), invalid_input, "rejected"},
        {{{"query", "问题"}, {"category", "finance"}, {"sources", {source("t", "https://a")}}}, invalid_input, "rejected"},
        {candidates("  ", {source("t", "https://a")}), "error: invalid cloud request: invalid legal knowledge candidate",
         "failed"},
        {candidates("q", {source("t", "http://a.example")}), invalid_source, "failed"},
        {candidates("q", {source("t", "HTTPS://a.example")}), invalid_source, "failed"},
        {candidates("q", {source("t", "https://")}), "sent", "completed"},
        {candidates("q", {source("t", url_4000)}), "sent", "completed"},
        {candidates("q", {source("t", url_4000 + "a")}), invalid_source, "failed"},
        {candidates("q", {source("t", "https://a", repeat("法", 4000))}), "sent", "completed"},
        {candidates("q", {source("t", "https://a", repeat("法", 4001))}), invalid_source, "failed"},
        {candidates("q", {source(" ", "https://a")}), invalid_source, "failed"},
        {candidates("q", {{{"title", "t"}, {"summary", "s"}}}),
         "error: invalid args `request` for command `store_knowledge_candidates`: ", ""},
    };
    for (const Case& c : cases) {
        const std::size_t rows_before = audits().size();
        const std::size_t sent_before = requests_to(kCandidatesPath).size();
        const std::string answer = call("store_knowledge_candidates", args(c.request));
        const std::size_t sent = requests_to(kCandidatesPath).size();
        if (c.outcome == "sent") {
            EXPECT_EQ(answer, R"({"accepted":1})") << c.request.dump().substr(0, 200);
            EXPECT_EQ(sent, sent_before + 1);
        } else {
            EXPECT_EQ(sent, sent_before) << c.request.dump().substr(0, 200);
            if (c.outcome.ends_with(": ")) {
                EXPECT_TRUE(answer.starts_with(c.outcome)) << answer;
            } else {
                EXPECT_EQ(answer, c.outcome) << c.request.dump().substr(0, 200);
            }
        }
        const auto rows = audits();
        ASSERT_EQ(rows.size(), rows_before + (c.status.empty() ? 0 : 1)) << c.request.dump().substr(0, 200);
        if (!c.status.empty()) { EXPECT_EQ(rows.back().status, c.status) << c.request.dump().substr(0, 200); }
        if (c.status == "failed") { EXPECT_EQ(rows.back().error_code, "INVALID_ARGUMENT"); }
    }
}

TEST_F(CloudTools, KnowledgeCandidatesAreSentUntrimmedWithoutExtraKeys) {
    server.enqueue("POST", std::string(kCandidatesPath), FakeReply::json(200, {{"accepted", 2}}));
    Json with_extra = source(" 标题 ", "https://a.example");
    with_extra["extra"] = true;
    Json with_null = source("t", "https://b.example");
    with_null["publisher"] = nullptr;
    Json named = source("n", "https://c.example");
    named["publisher"] = "人民法院";
    ASSERT_TRUE(
        tool_rows::set_execution_mode(*store, "legal", "confirm"));  // no confirmation step for this tool
    EXPECT_EQ(call("store_knowledge_candidates", args(candidates(" 问题 ", {with_extra, with_null, named}))),
              R"({"accepted":2})");
    const auto sent = requests_to(kCandidatesPath);
    ASSERT_EQ(sent.size(), 1u);
    const std::string expected =
        R"({"category":"legal","query":" 问题 ","sources":[)"
        R"({"publisher":null,"summary":"摘要","title":" 标题 ","url":"https://a.example"},)"
        R"({"publisher":null,"summary":"摘要","title":"t","url":"https://b.example"},)"
        R"({"publisher":"人民法院","summary":"摘要","title":"n","url":"https://c.example"}]})";
    EXPECT_EQ(sent[0].body, expected);
    EXPECT_EQ(last_audit().input_json, expected);
    EXPECT_TRUE(last_audit().call_id.starts_with("knowledge-candidates-"));
}

// ---------------------------------------------------------------- MCP web search

Json web_request(Json query, Json top_k = 5, Json recency = nullptr) {
    Json request{{"query", std::move(query)}, {"topK", std::move(top_k)}};
    if (!recency.is_null()) request["recency"] = std::move(recency);
    return request;
}

FakeReply mcp_result(const Json& result) {
    return FakeReply::json(200, {{"jsonrpc", "2.0"}, {"id", "x"}, {"result", result}});
}

TEST(McpSearchKey, CoversTaskStepAndQuery) {
    const std::string key = mcp_search_idempotency_key("task-1", "step-1", " 新规 ");
    EXPECT_EQ(key, "mcp-web-" + crypto::sha256_hex(std::string("task-1\0step-1\0新规", 20)));
    EXPECT_EQ(key.size(), 72u);
    EXPECT_EQ(key, mcp_search_idempotency_key("task-1", "step-1", "新规"));
    EXPECT_NE(key, mcp_search_idempotency_key("task-1", "step-1", "旧规"));
    EXPECT_NE(key, mcp_search_idempotency_key("task-1", "step-2", "新规"));
    // The separators keep the fields apart.
    EXPECT_NE(mcp_search_idempotency_key("ab", "c", "q"), mcp_search_idempotency_key("a", "bc", "q"));
}

TEST_F(CloudTools, WebSearchSendsOneAuthenticatedToolsCall) {
    client->set_billing_scope(CloudBillingScope{"team", "t-1", "Team"});
    server.enqueue("POST", std::string(kMcpPath), mcp_result({{"structuredContent", {{"results", Json::array()}}}}));
    EXPECT_EQ(call("search_web_mcp", args(web_request("  电商 新规 ", 7, "month"))), R"({"results":[]})");

    const auto sent = requests_to(kMcpPath);
    ASSERT_EQ(sent.size(), 1u);
    const std::string key = mcp_search_idempotency_key("task-1", "step-1", "电商 新规");
    EXPECT_EQ(sent[0].body, R"({"id":")" + key + R"(","jsonrpc":"2.0","method":"tools/call","params":{"arguments":{)"
                                R"("idempotency_key":")" + key + R"(","query":"电商 新规","recency":"month","top_k":7},)"
                                R"("name":"nuvra.web_search"}})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[0].header("X-Nuvra-Billing-Scope"), "team");
    EXPECT_EQ(sent[0].header("X-Nuvra-Team-Id"), "t-1");
    EXPECT_EQ(sent[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(sent[0].header("MCP-Protocol-Version"), "2025-06-18");

    const Audit row = last_audit();
    EXPECT_TRUE(row.call_id.starts_with("mcp-web-search-"));
    EXPECT_EQ(row.status, "completed");
    EXPECT_EQ(row.input_json, R"({"query":"  电商 新规 ","recency":"month","topK":7})");
}

TEST_F(CloudTools, WebSearchResultHandling) {
    struct Case {
        Json result;  // the JSON-RPC reply's `result`; null: a JSON-RPC error reply instead
        std::string answer;
        std::string code;  // the failed row's code; empty: completed
    };
    const Case cases[] = {
        {{{"isError", true}, {"content", {{{"type", "text"}, {"text", "quota"}}}}},
         "error: Nuvra Cloud API returned HTTP 422: quota", "DEPENDENCY_UNAVAILABLE"},
        {{{"isError", true}, {"content", Json::array()}}, "error: Nuvra Cloud API returned HTTP 422: 联网搜索执行失败",
         "DEPENDENCY_UNAVAILABLE"},
        {{{"isError", "true"}, {"structuredContent", {{"ok", 1}}}}, R"({"ok":1})", ""},
        {{{"isError", false}, {"content", Json::array()}},
         "error: invalid Nuvra Cloud response: MCP search response has no structured content", "DEPENDENCY_UNAVAILABLE"},
        {{{"structuredContent", {1, 2}}}, "error: cloud output must be an object", "DEPENDENCY_UNAVAILABLE"},
        {nullptr, "error: invalid Nuvra Cloud response: MCP response has no result", "DEPENDENCY_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        server.enqueue("POST", std::string(kMcpPath),
                       c.result.is_null() ? FakeReply::json(200, {{"jsonrpc", "2.0"},
                                                                  {"id", "x"},
                                                                  {"error", {{"code", -32601}, {"message", "nope"}}}})
                                          : mcp_result(c.result));
        EXPECT_EQ(call("search_web_mcp", args(web_request("q"))), c.answer) << c.result.dump();
        const Audit row = last_audit();
        EXPECT_EQ(row.status, c.code.empty() ? "completed" : "failed") << c.result.dump();
        EXPECT_EQ(row.error_code, c.code) << c.result.dump();
    }
}

TEST_F(CloudTools, WebSearchRefusals) {
    const std::string invalid_input = "error: tool input is invalid: ";
    const std::pair<Json, std::string> cases[] = {
        {web_request("q", 0), invalid_input},
        {web_request("q", 21), invalid_input},
        {web_request("q", 5, "Week"), invalid_input},
        {web_request(repeat("搜", 2001)), invalid_input},
        {web_request(" \u3000 "), "error: invalid cloud request: invalid MCP web search request"},
    };
    for (const auto& [request, outcome] : cases) {
        const std::string answer = call("search_web_mcp", args(request));
        if (outcome.ends_with(": ")) {
            EXPECT_TRUE(answer.starts_with(outcome)) << answer;
        } else {
            EXPECT_EQ(answer, outcome);
        }
    }
    EXPECT_EQ(last_audit().status, "failed");

    EXPECT_EQ(call("search_web_mcp", args(web_request("q"), "document")),
              "error: Nuvra网络搜索已关闭，请在技能菜单中启用后重试。");
    EXPECT_EQ(last_audit().status, "denied");
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "legal", "confirm"));
    EXPECT_EQ(call("search_web_mcp", args(web_request("q"))), "error: execution mode requires confirmation");
    EXPECT_EQ(last_audit().status, "waiting_confirmation");
    EXPECT_TRUE(requests_to(kMcpPath).empty());
}

}  // namespace
}  // namespace nuvra
