// Visual turns in the real program (headless host) against the local cloud stand-in: the stand-in's own
// answer, a turn corrected after a schema breach and remembered, an image edit resolved from a completed
// task, a turn refused twice, and the work-state commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "visual/visual_fixture.hpp"

namespace nuvra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace test::visual;

class VisualRouteProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(program.register_account("visual@example.com")["ok"], true);
        const Json saved = program.call("save_expert", {{"expert",
                                                         {{"id", "visual"},
                                                          {"name", "美工"},
                                                          {"role", "visual"},
                                                          {"description", "说明"},
                                                          {"avatarLabel", "美"},
                                                          {"status", "ready"}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
        ASSERT_EQ(program.call("get_granted_tools", {{"expertId", "visual"}})["value"]["nuvra.visual_route"], true);
    }

    void queue(const std::string& key, const std::string& text) {
        cloud.call(http::Method::Post, "/__control/replies", {{"idempotencyKey", key}, {"body", {{"output_text", text}}}});
    }

    Json route(const std::string& task, Json request, bool memory = false) {
        return program.call("route_visual_agent", {{"userId", "local-user"},
                                                   {"expertId", "visual"},
                                                   {"taskId", task},
                                                   {"stepId", task + "-route"},
                                                   {"memoryEnabled", memory},
                                                   {"request", std::move(request)}});
    }

    static Json chat_request(const std::string& prompt) {
        return Json{{"prompt", prompt}, {"executionMode", "auto"}, {"capabilities", Json::object()}};
    }

    std::vector<std::string> chat_keys() const {
        std::vector<std::string> keys;
        for (const Json& request : cloud.requests())
            if (request["path"] == "/api/cloud/model-call/chat")
                keys.push_back(Json::parse(request["body"].get<std::string>())["task_id"].get<std::string>());
        return keys;
    }

    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin()};
};

TEST_F(VisualRouteProcess, ChatTurnsAreAnsweredCorrectedAndRemembered) {
    // Nothing queued: the stand-in's own chat answer.
    const Json plain = route("task-0", chat_request("你好"));
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    EXPECT_THAT(plain["value"]["reply"].get<std::string>(), StartsWith("【本地云端替身】美工专家"));

    // A chat whose video length breaks the route tool's schema gets the correction call.
    Json breach = chat_decision("先修正");
    breach["normalizedRequest"] = {{"duration", 20}};
    queue("task-a:gemini-3.8-flash", breach.dump());
    queue("task-a:gemini-3.8-flash:repair", chat_decision("墨绿色配浅金色更显高级。").dump());
    const Json corrected = route("task-a", chat_request("店铺海报用什么配色好看"), true);
    ASSERT_EQ(corrected["ok"], true) << corrected.dump();
    EXPECT_EQ(corrected["value"]["reply"], "墨绿色配浅金色更显高级。");
    EXPECT_EQ(corrected["value"]["routerModel"], "gemini-3.8-flash");
    const std::vector<std::string> keys = chat_keys();
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
              (std::vector<std::string>{"task-a:gemini-3.8-flash", "task-a:gemini-3.8-flash:repair"}));

    // The exchange is written beside the answer; it shows up shortly after.
    std::string stored;
    for (int i = 0; i < 100 && stored.find("配色") == std::string::npos; ++i) {
        const Json listed = program.call("get_memories", {{"userId", "local-user"}, {"expertId", "visual"}});
        stored = listed.dump();
        if (stored.find("配色") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_THAT(stored, HasSubstr("配色"));
}

// Nothing queued: asked to make a picture, the stand-in's decision is the ready image route with its
// defaults and passes the route's contract; a question, or a skill switched off, gets a chat answer.
TEST_F(VisualRouteProcess, TheStandInAnswersAPictureRequestWithTheReadyImageRoute) {
    const auto capabilities = [](bool poster_on) {
        Json skills = Json::array();
        for (const char* id : {"nuvra.visual.product_image", "nuvra.visual.description_images", "nuvra.visual.video"})
            skills.push_back({{"skillId", id}, {"enabled", true}});
        skills.push_back({{"skillId", "nuvra.visual.poster"}, {"enabled", poster_on}});
        Json offered = Json::array();
        for (const char* intent : {"image_generate", "main_image", "detail_images"})
            offered.push_back({{"intent", intent}, {"available", true}, {"capability_version", "v1"}});
        return Json{{"capabilities", offered}, {"visualSkills", skills}};
    };
    struct Case {
        const char* prompt;
        bool poster_on;
        const char* route;
        Json operation;  // null for a chat answer
        Json skill;
        Json count;
        Json set_type;
        Json aspect_ratio;
    };
    const Case cases[] = {
        {"帮我做一张连衣裙的商品主图", true, "direct_image", "main_image", "nuvra.visual.product_image", 1, "custom", "1:1"},
        {"给这款连衣裙做一套主图", true, "direct_image", "main_image", "nuvra.visual.product_image", 5, "standard_full", "1:1"},
        {"帮我做一张中秋海报", true, "direct_image", "image_generate", "nuvra.visual.poster", 1, nullptr, "3:4"},
        {"制作连衣裙的详情图", true, "description_images", "detail_images", "nuvra.visual.description_images", 5,
         "standard_full", "9:16"},
        {"主图留白多少合适", true, "chat", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"帮我做一张中秋海报", false, "chat", nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    int turn = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        const Json routed = route("task-d" + std::to_string(turn++),
                                  {{"prompt", c.prompt}, {"executionMode", "confirm"}, {"capabilities", capabilities(c.poster_on)}});
        ASSERT_EQ(routed["ok"], true) << routed.dump();
        const Json& d = routed["value"];
        EXPECT_EQ(d["route"], c.route);
        const Json& n = d["normalizedRequest"];
        EXPECT_EQ(n["operation"], c.operation);
        if (c.operation.is_null()) {
            EXPECT_THAT(d["reply"].get<std::string>(), StartsWith("【本地云端替身】"));
            if (!c.poster_on) {
                EXPECT_THAT(d["reply"].get<std::string>(), HasSubstr("关闭"));
            }
            continue;
        }
        EXPECT_EQ(d["ready"], true);
        EXPECT_EQ(n["visualSkillId"], c.skill);
        EXPECT_EQ(n["count"], c.count);
        EXPECT_EQ(n["setType"], c.set_type);
        EXPECT_EQ(n["aspectRatio"], c.aspect_ratio);
        EXPECT_EQ(n["shotPlan"].size(), c.set_type.is_null() ? 0 : c.count.get<std::size_t>());
    }
}

TEST_F(VisualRouteProcess, AnImageEditIsResolvedFromTheCompletedTask) {
    queue("task-e:gemini-3.8-flash", edit_decision({target("img-h1", {"f2"}), target("img-h2")}).dump());
    const Json routed = route("task-e", request_json());
    ASSERT_EQ(routed["ok"], true) << routed.dump();
    const Json& n = routed["value"]["normalizedRequest"];
    EXPECT_EQ(n["count"], 2);
    EXPECT_EQ(n["sourceImageKeys"], Json({"img-h1", "img-h2"}));
    EXPECT_EQ(n["targetTaskId"], "t1");
    EXPECT_EQ(n["parentRevisionId"], "rev-3");
    EXPECT_EQ(n["revisionScope"], "selected_images");
    EXPECT_EQ(n["shotPlan"][0]["factIds"], Json({"edit-0-fact-0"}));
    EXPECT_EQ(n["shotPlan"][1]["factIds"], Json({"edit-1-fact-0"}));
}

TEST_F(VisualRouteProcess, ATurnRefusedTwiceSaysWhyAndNothingRuns) {
    Json wrong = chat_decision();
    wrong["pendingAction"] = "continue";
    queue("task-r:gemini-3.8-flash", "我不输出 JSON");
    queue("task-r:gemini-3.8-flash:repair", wrong.dump());
    const Json refused = route("task-r", chat_request("做一张海报"));
    ASSERT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused["error"],
              "美工语义路由返回结果不符合执行协议：Kavro 已根据原始请求重新生成一次，但仍未通过执行协议校验。"
              "任务状态或返工范围冲突，请核对待处理任务与返工来源。未执行图片生成，请重试。校验详情："
              "美工语义路由返回结果不符合执行协议：pendingAction requires an existing pending task");
}

TEST_F(VisualRouteProcess, WorkStateIsSavedReadAndCleared) {
    const Json conversation = program.call("save_conversation", {{"conversation",
                                                                  {{"id", "c-visual"},
                                                                   {"expertId", "visual"},
                                                                   {"title", "对话"},
                                                                   {"lastMessageAtMs", 1},
                                                                   {"unreadCount", 0},
                                                                   {"pinned", false}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const Json ids{{"userId", "local-user"}, {"expertId", "visual"}, {"conversationId", "c-visual"}};
    Json state = ids;
    state.update({{"kind", "image_confirmation"},
                  {"taskId", "task-w"},
                  {"anchorMessageId", "m-1"},
                  {"payload", {{"plan", "五张主图"}}},
                  {"createdAtMs", 0},
                  {"updatedAtMs", 0}});
    const Json saved = program.call("save_visual_work_state", {{"state", state}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["value"]["payload"], Json({{"plan", "五张主图"}}));
    EXPECT_GT(saved["value"]["createdAtMs"].get<std::int64_t>(), 0);
    EXPECT_EQ(program.call("get_visual_work_state", ids)["value"], saved["value"]);
    Json clear = ids;
    clear["expectedTaskId"] = "task-w";
    EXPECT_EQ(program.call("clear_visual_work_state", clear)["value"], true);
    EXPECT_EQ(program.call("get_visual_work_state", ids)["value"], nullptr);
}

}  // namespace
}  // namespace nuvra
