// Copywriter turns in the real program (headless host, in-memory credentials, the real memory sidecar)
// against the local cloud stand-in: a decision the output schema refuses is repaired, a reply refused
// twice fails its row, a chat turn is remembered, each with its audit row; then the unused built-in
// copywriter is retired beside the copy in use, and later writes for it are refused. And the stand-in's
// own answer passes the real router.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "experts/copywriter/router.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kCopy = "copywriter-mine";

class CopywriterRouteProcess : public ::testing::Test {
protected:
    stdfs::path data_root() const { return home.path() / "Library/Application Support/OrvaneEcommerceAssistant"; }

    void queue(const std::string& key, const std::string& text) {
        cloud.call(http::Method::Post, "/__control/replies", {{"idempotencyKey", key}, {"body", {{"output_text", text}}}});
    }

    Json route(const std::string& task, const std::string& prompt, const Json& memory_enabled = "absent") {
        Json args{{"userId", "local-user"},
                  {"expertId", kCopy},
                  {"taskId", task},
                  {"stepId", task + "-route"},
                  {"request", {{"prompt", prompt}, {"memoryContext", "页面带来的旧记忆"}}}};
        if (memory_enabled != "absent") args["memoryEnabled"] = memory_enabled;
        return program.call("route_copywriter_agent", args);
    }

    // The task ids of the model calls the stand-in received, in order.
    std::vector<std::string> chat_keys() const {
        std::vector<std::string> keys;
        for (const Json& request : cloud.requests())
            if (request["path"] == "/api/cloud/model-call/chat")
                keys.push_back(Json::parse(request["body"].get<std::string>())["task_id"].get<std::string>());
        return keys;
    }

    // tool_id, status, error_code, input_json, output_json of the task's audit row.
    std::vector<std::string> audit_row(const std::string& task) const {
        auto connection = sqlite::Connection::open(data_root() / "data/nuvra.db");
        EXPECT_TRUE(connection);
        if (!connection) return {};
        auto statement = connection->prepare(
            "SELECT tool_id, status, coalesce(error_code, ''), input_json, coalesce(output_json, 'null') "
            "FROM tool_calls WHERE task_id = ?1");
        EXPECT_TRUE(statement);
        if (!statement) return {};
        statement->bind_all(task);
        std::vector<std::string> row;
        auto found = statement->step();
        if (!found || !*found) return row;
        for (int column = 0; column < 5; ++column) row.push_back(*statement->get<std::string>(column));
        EXPECT_FALSE(*statement->step()) << "one row per task";
        return row;
    }

    // A conversation with the built-in copywriter, and a first message in one.
    static Json conversation(const std::string& id) {
        return {{"id", id}, {"expertId", "copywriter"}, {"title", "新对话"}, {"lastMessageAtMs", 0},
                {"unreadCount", 0}, {"pinned", false}};
    }
    static Json first_message(const std::string& conversation_id) {
        return {{"id", conversation_id + "-m1"}, {"conversationId", conversation_id}, {"role", "user"},
                {"kind", "text"}, {"content", "帮我写一条口播"}, {"status", "sent"}, {"createdAtMs", 1},
                {"attachments", Json::array()}};
    }

    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin()};
};

TEST_F(CopywriterRouteProcess, TurnsThroughTheHeadlessHostAndTheSeedRetired) {
    ASSERT_EQ(program.register_account("copy@example.com")["ok"], true);
    for (std::string_view id : {std::string_view("copywriter"), kCopy}) {
        const Json saved = program.call("save_expert", {{"expert",
                                                         {{"id", id},
                                                          {"name", "文案专家"},
                                                          {"role", "copywriter"},
                                                          {"description", "自媒体文案"},
                                                          {"avatarLabel", "文"},
                                                          {"status", "ready"}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
    }
    ASSERT_EQ(program.call("get_granted_tools", {{"expertId", kCopy}})["value"]["nuvra.copywriter_route"], true);
    // Nobody uses the copy yet: the seed stays.
    EXPECT_EQ(program.call("retire_empty_copywriter_seed_duplicate"), Json({{"ok", true}, {"value", nullptr}}));

    // 1. A chat on a platform outside the five passes the contract; the output schema refuses it in the
    //    decode step, and the repair answers.
    const Json breach{{"route", "chat"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.9},
                      {"reply", "好的"},  {"platform", "微博"}};
    queue("task-a:copywriter:route", breach.dump());
    const Json repaired{{"route", "chat"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.9},
                        {"reply", "修正后的回答：开头先抛出痛点。"}};
    queue("task-a:copywriter:route:repair", repaired.dump());
    const Json first = route("task-a", "帮我想一个口播开头", false);
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"].size(), 32u);
    EXPECT_EQ(first["value"]["reply"], "修正后的回答：开头先抛出痛点。");
    EXPECT_TRUE(first["value"]["platform"].is_null());
    EXPECT_EQ(chat_keys(), (std::vector<std::string>{"task-a:copywriter:route", "task-a:copywriter:route:repair"}));
    auto row = audit_row("task-a");
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{row[0], row[1]}), (std::vector<std::string>{"nuvra.copywriter_route", "completed"}));
    EXPECT_TRUE(Json::parse(row[3])["memoryContext"].is_null());
    EXPECT_EQ(Json::parse(row[4]), first["value"]);
    // The raw replies, for inspection, under the data root's logs/ and for the owner only.
    const stdfs::path logs = data_root() / "logs";
    EXPECT_EQ(fs::read_file(logs / "nuvra-copywriter-route-last.json").value_or(""), breach.dump());
    EXPECT_EQ(fs::read_file(logs / "nuvra-copywriter-route-repair-last.json").value_or(""), repaired.dump());
    EXPECT_EQ(stdfs::status(logs / "nuvra-copywriter-route-repair-last.json").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);

    // 2. Refused twice: the row fails with INTERNAL_ERROR and the page gets the contract's reason.
    queue("task-b:copywriter:route", "先给你讲讲思路");
    queue("task-b:copywriter:route:repair", R"({"route":"xiaohongshu_publish","ready":false,"needsVision":false,"confidence":0.4,"reply":"要发布吗？"})");
    EXPECT_EQ(route("task-b", "帮我把笔记发到小红书"),
              Json({{"ok", false},
                    {"error", "copywriter router returned invalid output: 小红书自动发布已移除，请使用桌面素材包手动发布"}}));
    row = audit_row("task-b");
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{row[1], row[2]}), (std::vector<std::string>{"failed", "INTERNAL_ERROR"}));

    // 3. A chat turn, remembered beside the answer.
    const std::string kept = "春季防晒口播的三个卖点";
    queue("task-c:copywriter:route",
          Json{{"route", "chat"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.8}, {"reply", "可以从防晒指数讲起。"}}
              .dump());
    const Json third = route("task-c", "帮我梳理" + kept);
    ASSERT_EQ(third["ok"], true) << third.dump();
    row = audit_row("task-c");
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[1], "completed");
    // The memory write runs in a real child beside the answer: the wait is real time, bounded generously.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        const Json memories = program.call("get_memories", {{"userId", "local-user"}, {"expertId", kCopy}});
        ASSERT_EQ(memories["ok"], true) << memories.dump();
        if (memories["value"].dump().find(kept) != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << memories.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Turn 1 had memory off.
    EXPECT_EQ(program.call("get_memories", {{"userId", "local-user"}, {"expertId", kCopy}})["value"].dump().find("口播开头"),
              std::string::npos);

    // A second page opens a conversation with the seed but has sent nothing yet.
    const Json opened = program.call("save_conversation", {{"conversation", conversation("c-seed")}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();

    // The copy is in use now and the seed is not: the seed is retired, the copy named.
    EXPECT_EQ(program.call("retire_empty_copywriter_seed_duplicate"), Json({{"ok", true}, {"value", kCopy}}));
    // That page's first message, and a conversation it opens now, are refused, not kept out of sight.
    EXPECT_EQ(program.call("save_message", {{"message", first_message("c-seed")}}),
              Json({{"ok", false}, {"error", "conversation not found: c-seed"}}));
    EXPECT_EQ(program.call("save_conversation", {{"conversation", conversation("c-late")}}),
              Json({{"ok", false}, {"error", "expert not found: copywriter"}}));
    EXPECT_EQ(program.call("save_message", {{"message", first_message("c-late")}}),
              Json({{"ok", false}, {"error", "conversation not found: c-late"}}));
    std::map<std::string, std::string> lifecycles;
    const Json experts = program.call("get_experts");
    for (const Json& expert : experts["value"])
        lifecycles[expert["id"].get<std::string>()] = expert["lifecycle"].get<std::string>();
    // The visual expert's fixed profile is seeded at every start.
    EXPECT_EQ(lifecycles, (std::map<std::string, std::string>{
                              {"copywriter", "deleted"}, {std::string(kCopy), "active"}, {"visual", "active"}}));
    EXPECT_EQ(program.call("retire_empty_copywriter_seed_duplicate"), Json({{"ok", true}, {"value", nullptr}}));
}

// With nothing queued, the stand-in's decision passes the real router at once: a script or copy asked
// for is a short-video script on the platform named (抖音 when none is) with the script samples and an
// experience draft; anything else is a ready chat answer that quotes the request.
TEST(CopywriterStandIn, AnswersARouteWithAValidDecision) {
    struct Case {
        std::string prompt;
        CopywriterRoute route;
        std::optional<std::string> platform;
    };
    const std::vector<Case> cases{
        {"帮我写一条防晒霜的抖音口播", CopywriterRoute::Chat, std::nullopt},
        {"帮我写一个防晒霜的短视频脚本，做成 Word 文档", CopywriterRoute::ShortVideoScript, "抖音"},
        {"给护手霜写一段b站的种草文案", CopywriterRoute::ShortVideoScript, "B站"},
    };
    test::TempHome home;
    test::LocalCloud cloud;
    auto credentials = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount,
                                 cloud.register_account("demo@example.com")));
    const auto client = cloud.client(credentials);

    int task = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.prompt);
        CopywriterRouteRequest request;
        request.prompt = row.prompt;
        auto decision = copywriter_agent::route(*client, request, "task-demo-" + std::to_string(++task));
        ASSERT_TRUE(decision) << decision.error().display();
        EXPECT_EQ(decision->route, row.route);
        EXPECT_TRUE(decision->ready);
        EXPECT_EQ(decision->platform, row.platform);
        if (row.route == CopywriterRoute::Chat) {
            ASSERT_TRUE(decision->reply);
            EXPECT_NE(decision->reply->find(row.prompt), std::string::npos) << *decision->reply;
        } else {
            EXPECT_EQ(decision->knowledge_scopes, std::vector{CopywriterKnowledgeScope::ShortVideoScripts});
            EXPECT_EQ(decision->knowledge_query, row.prompt);
            EXPECT_TRUE(decision->experience_draft.has_value());
        }
    }
    std::size_t chats = 0;
    for (const Json& sent : cloud.requests()) chats += sent["path"] == "/api/cloud/model-call/chat";
    EXPECT_EQ(chats, cases.size());  // no repair
}

}  // namespace
}  // namespace nuvra
