// One whole store-manager turn in the real program (headless host, in-memory credentials, the real memory
// sidecar) against the local cloud stand-in: the queued model reply becomes the decision, the audit row is
// completed, the exchange is remembered, and answer mode stops the route before the model. And the
// stand-in's own answer, with nothing queued, passes the real router.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "experts/store_manager/router.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

using test::HeadlessProgram;

constexpr std::string_view kPrompt = "帮我分析一下本周店铺订单下降的原因";
constexpr std::string_view kReply = "订单下降主要来自自然流量减少，建议先检查商品排名和推广计划。";

TEST(StoreManagerRouteProcess, OneTurnThroughTheHeadlessHost) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin());

    ASSERT_EQ(program.register_account("shop@example.com")["ok"], true);
    // Reading the grants seeds the store manager's defaults, the route tool among them.
    const Json grants = program.call("get_granted_tools", {{"expertId", "manager"}});
    ASSERT_EQ(grants["value"]["nuvra.store_manager_route"], true) << grants.dump();

    const Json decision{{"route", "chat"},    {"ready", true},   {"needsVision", false},
                        {"confidence", 0.92}, {"reply", kReply}, {"routerModel", "whatever"}};
    cloud.call(
        http::Method::Post, "/__control/replies",
        {{"idempotencyKey", "task-e2e:store-manager:route"}, {"body", {{"output_text", decision.dump()}}}});

    const Json args{{"userId", "local-user"},
                    {"expertId", "manager"},
                    {"taskId", "task-e2e"},
                    {"stepId", "step-1"},
                    {"request", {{"prompt", kPrompt}, {"stage", "route"}, {"memoryContext", "旧的记忆"}}}};
    const Json routed = program.call("route_store_manager_agent", args);
    ASSERT_EQ(routed["ok"], true) << routed.dump();
    EXPECT_EQ(routed["value"].size(), 30u);
    EXPECT_EQ(routed["value"]["route"], "chat");
    EXPECT_EQ(routed["value"]["reply"], kReply);
    EXPECT_EQ(routed["value"]["routerModel"], "gemini-3.8-flash");

    // The model saw the store manager's prompt, the file block and the user's words, and no memory.
    std::vector<Json> chats;
    for (const Json& request : cloud.requests())
        if (request["path"] == "/api/cloud/model-call/chat")
            chats.push_back(Json::parse(request["body"].get<std::string>()));
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["task_id"], "task-e2e:store-manager:route");
    EXPECT_EQ(chats[0]["messages"].size(), 3u);

    // The audit row of the call, completed with the decision as its output.
    const auto database = home.path() / "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db";
    auto connection = sqlite::Connection::open(database);
    ASSERT_TRUE(connection);
    auto statement = connection->prepare(
        "SELECT tool_id, status, input_json, output_json FROM tool_calls WHERE task_id = 'task-e2e'");
    ASSERT_TRUE(statement);
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(*statement->get<std::string>(0), "nuvra.store_manager_route");
    EXPECT_EQ(*statement->get<std::string>(1), "completed");
    EXPECT_TRUE(Json::parse(*statement->get<std::string>(2))["memoryContext"].is_null());
    EXPECT_EQ(Json::parse(*statement->get<std::string>(3)), routed["value"]);
    EXPECT_FALSE(*statement->step());

    // The memory sidecar holds the exchange once the write made beside the answer is done. It runs in a
    // real child: the wait is real time, bounded generously.
    Json memories;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        memories = program.call("get_memories", {{"userId", "local-user"}, {"expertId", "manager"}});
        ASSERT_EQ(memories["ok"], true) << memories.dump();
        if (memories["value"].dump().find("订单下降") != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << memories.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Answer mode: refused at the gate, no model call.
    ASSERT_EQ(program.call("set_execution_mode", {{"expertId", "manager"}, {"mode", "answer"}})["ok"], true);
    EXPECT_EQ(program.call("route_store_manager_agent", args),
              Json({{"ok", false}, {"error", "execution mode does not allow tools"}}));
    std::size_t chat_count = 0;
    for (const Json& request : cloud.requests())
        chat_count += request["path"] == "/api/cloud/model-call/chat";
    EXPECT_EQ(chat_count, 1u);
}

TEST(StoreManagerRouteProcess, TheStandInAnswersARouteWithAReadyChatDecision) {
    test::TempHome home;  // the client's request trace
    test::LocalCloud cloud;
    auto credentials = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount,
                                 cloud.register_account("demo@example.com")));
    const auto client = cloud.client(credentials);

    StoreManagerRouteRequest request;
    request.prompt = std::string(kPrompt);
    auto decision = store_manager_agent::route(*client, request, "task-demo");
    ASSERT_TRUE(decision) << decision.error().display();
    EXPECT_EQ(decision->route, StoreManagerRoute::Chat);
    EXPECT_TRUE(decision->ready);
    ASSERT_TRUE(decision->reply);
    EXPECT_NE(decision->reply->find(kPrompt), std::string::npos) << *decision->reply;

    // One paid call, no repair; a chat outside any routing key still gets the plain text.
    CloudModelRequest plain;
    plain.prompt = "你好";
    plain.task_id = "task-demo";
    auto answer = client->chat(plain);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE((*answer)["output_text"].get<std::string>().starts_with("【本地云端替身】这是本机模拟云端给出的固定回答"))
        << answer->dump();
    std::vector<std::string> task_ids;
    for (const Json& sent : cloud.requests())
        if (sent["path"] == "/api/cloud/model-call/chat")
            task_ids.push_back(Json::parse(sent["body"].get<std::string>())["task_id"].get<std::string>());
    EXPECT_EQ(task_ids, (std::vector<std::string>{"task-demo:store-manager:route", "task-demo"}));
}

}  // namespace
}  // namespace nuvra
