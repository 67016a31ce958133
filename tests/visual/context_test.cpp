#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/visual/compact_visual_context.hpp"
#include "experts/visual/decision_helpers.hpp"
#include "experts/visual/errors.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::visual_agent {
namespace {

using json_record::Json;

VisualAgentRequest request_with_context(const char* active_visual_context) {
    VisualAgentRequest request{.prompt = "p", .execution_mode = "auto"};
    if (active_visual_context) request.active_visual_context = Json::parse(active_visual_context);
    return request;
}

std::vector<Json> copies(const RevisionContexts& contexts) { return {contexts.begin(), contexts.end()}; }

TEST(VisualRequestTest, HistoryItemsKeepOnlyUserAndAssistantTextTrimmed) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {R"({"role":"user","content":"\u3000 你好 \n","id":7})", R"({"content":"你好","role":"user"})"},
        {R"({"role":"assistant","content":"ok"})", R"({"content":"ok","role":"assistant"})"},
        {R"({"role":"system","content":"rules"})", nullptr},
        {R"({"role":"User","content":"hi"})", nullptr},
        {R"({"role":"user","content":" \t\n"})", nullptr},
        {R"({"role":"user","content":["hi"]})", nullptr},
        {R"({"content":"hi"})", nullptr},
        {R"(["user","hi"])", nullptr},
    };
    for (const auto& [item, kept] : cases) {
        const auto normalized = normalize_history_item(Json::parse(item));
        if (kept == nullptr) {
            EXPECT_FALSE(normalized) << item;
        } else {
            ASSERT_TRUE(normalized) << item;
            EXPECT_EQ(json_record::dump(*normalized), kept);
        }
    }
}

TEST(VisualRequestTest, RevisionContexts) {
    EXPECT_TRUE(revision_contexts(request_with_context(nullptr)).empty());
    EXPECT_TRUE(revision_contexts(request_with_context(R"({"taskId":"t","completedTasks":[]})")).empty());
    EXPECT_EQ(copies(revision_contexts(request_with_context(R"({"taskId":"t","completedTasks":[{"taskId":"a"},3]})"))),
              (std::vector<Json>{Json{{"taskId", "a"}}, Json(3)}));
    // Without a completedTasks array the active context is the one context.
    const VisualAgentRequest single = request_with_context(R"({"taskId":"t","completedTasks":{"a":1}})");
    const RevisionContexts contexts = revision_contexts(single);
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(&contexts[0].get(), &*single.active_visual_context);
}

TEST(VisualRequestTest, CapabilityAvailability) {
    const std::vector<std::pair<const char*, bool>> cases{
        {R"({"capabilities":[{"intent":"image_generate","available":true,"capabilityVersion":"v1"}]})", true},
        {R"({"capabilities":[{"intent":"image_generate","capability_version":" v2 "}]})", true},
        {R"({"capabilities":[{"intent":"image_generate","available":"false","capabilityVersion":"v1"}]})", true},
        {R"({"capabilities":[{"intent":"image_generate","available":null,"capabilityVersion":"v1"}]})", true},
        {R"({"capabilities":[{"intent":"image_generate","available":false,"capabilityVersion":"v1"}]})", false},
        {R"({"capabilities":[{"intent":"image_generate","capability_version":null,"capabilityVersion":"v1"}]})", false},
        {R"({"capabilities":[{"intent":"image_generate","capabilityVersion":" \u3000"}]})", false},
        {R"({"capabilities":[{"intent":"image_generate","capabilityVersion":2}]})", false},
        {R"({"capabilities":[{"intent":"Image_generate","capabilityVersion":"v1"}]})", false},
        {R"({"capabilities":[{"intent":"image_generate","available":false,"capabilityVersion":"v1"},)"
         R"({"intent":"image_generate","capabilityVersion":"v2"}]})",
         true},
        {R"({"capabilities":{"intent":"image_generate","capabilityVersion":"v1"}})", false},
        {R"([{"intent":"image_generate","capabilityVersion":"v1"}])", false},
        {"null", false},
    };
    for (const auto& [capabilities, available] : cases)
        EXPECT_EQ(capability_available(Json::parse(capabilities), "image_generate"), available) << capabilities;
}

TEST(VisualRequestTest, NormalizedOptionalText) {
    EXPECT_FALSE(normalized_optional_text(std::nullopt));
    EXPECT_FALSE(normalized_optional_text("\t\n\u3000"));
    EXPECT_EQ(normalized_optional_text("  a  "), "a");
}

TEST(VisualAgentErrorTest, DisplayTexts) {
    EXPECT_EQ(VisualAgentError::invalid_request("prompt must not be empty").display(),
              "invalid visual request: prompt must not be empty");
    EXPECT_EQ(VisualAgentError::invalid_output("confidence is not finite").display(),
              "美工语义路由返回结果不符合执行协议：confidence is not finite");
    const CloudClientError cloud = CloudClientError::offline("offline");
    EXPECT_EQ(VisualAgentError::cloud(cloud).display(), cloud.display());
}

// --------------------------------------------------------------------------------- decision helpers

TEST(VisualContextCompactionTest, CompactTask) {
    const Json task = Json::parse(
        R"({"taskId":"t","completedTasks":[{"taskId":"old"}],"shotPlan":[{"prompt":"p","title":"x","acceptanceCriteria":"a"},3]})");
    EXPECT_EQ(json_record::dump(compact_visual_context::compact_task(task)), R"({"shotPlan":[{"title":"x"},3],"taskId":"t"})");
    for (const char* unchanged : {R"([{"completedTasks":1}])", R"("text")", "null", R"({"shotPlan":{"prompt":"p"}})"})
        EXPECT_EQ(compact_visual_context::compact_task(Json::parse(unchanged)), Json::parse(unchanged)) << unchanged;
}

TEST(VisualDecisionHelpersTest, SkillSummary) {
    EXPECT_EQ(json_record::dump(visual_skill_summary(Json::parse(R"({"skillId":"nuvra.visual.poster","enabled":true,"x":1})")).value()),
              R"({"description":null,"enabled":true,"name":null,"skillId":"nuvra.visual.poster"})");
    EXPECT_EQ(json_record::dump(visual_skill_summary(Json::parse(
                  R"({"skillId":"nuvra.visual.video","name":"视频","description":["d"],"enabled":"yes"})")).value()),
              R"({"description":["d"],"enabled":"yes","name":"视频","skillId":"nuvra.visual.video"})");
    for (const char* other : {R"({"skillId":"nuvra.visual.other"})", R"({"name":"x"})", R"({"skillId":7})", R"("nuvra.visual.poster")"})
        EXPECT_FALSE(visual_skill_summary(Json::parse(other))) << other;
}

VisualShotPlanItem shot(std::string role, std::vector<std::string> fact_ids) {
    return {std::move(role), "t", "p", "a", std::move(fact_ids)};
}

VisualFactEvidence fact(std::string id, bool required) { return {std::move(id), "s", "user_text", std::nullopt, required}; }

TEST(VisualDecisionHelpersTest, FactMatching) {
    const std::vector<VisualShotPlanItem> plan{shot("a", {" f1 ", "f9"}), shot("b", {"f2", "f9"})};
    EXPECT_EQ(unmatched_fact_ids(plan, {"f1", "f2"}), (std::vector<std::string>{"f9", "f9"}));
    EXPECT_EQ(unmatched_fact_ids(plan, {}), (std::vector<std::string>{" f1 ", "f9", "f2", "f9"}));

    // Coverage compares exactly: " f1 " does not name "f1".
    const std::vector<VisualFactEvidence> evidence{fact("f1", true), fact("f2", true), fact("f3", false), fact("f4", true)};
    EXPECT_EQ(required_facts_without_shot(evidence, plan), (std::vector<std::string>{"f1", "f4"}));

    const std::vector<VisualFactEvidence> repeated{fact("f1", true), fact("f2", false), fact("f1", false)};
    const auto matching = evidence_with_id(repeated, "f1");
    ASSERT_EQ(matching.size(), 2u);
    EXPECT_EQ(matching[0], &repeated[0]);
    EXPECT_EQ(matching[1], &repeated[2]);
    EXPECT_TRUE(evidence_with_id(repeated, " f1").empty());
}

TEST(VisualDecisionHelpersTest, ContextLookups) {
    const Json contexts_json = Json::parse(R"([
        {"taskId":"t1","sourceImages":[{"canonicalResourceKey":"k1"}],"resultImages":[{"canonicalResourceKey":"k2","role":"hero"}]},
        {"taskId":7,"resultImages":[{"canonicalResourceKey":"k2","role":"scene"},{"canonicalResourceKey":"k3"}]},
        {"resultImages":{"canonicalResourceKey":"k2"}},
        "t1"
    ])");
    const RevisionContexts contexts(contexts_json.begin(), contexts_json.end());

    EXPECT_EQ(find_context_by_task_id(contexts, "t1"), &contexts_json[0]);
    EXPECT_EQ(find_context_by_task_id(contexts, std::nullopt), &contexts_json[1]);  // its taskId is no text
    EXPECT_EQ(find_context_by_task_id(contexts, "t2"), nullptr);

    EXPECT_TRUE(covers_resource_keys(contexts_json[0], {"k1", "k2"}));
    EXPECT_FALSE(covers_resource_keys(contexts_json[0], {"k1", "k3"}));
    EXPECT_FALSE(covers_resource_keys(contexts_json[0], {}));
    EXPECT_FALSE(covers_resource_keys(contexts_json[2], {"k2"}));

    const auto results = result_images_with_key(contexts, "k2");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].context, &contexts_json[0]);
    EXPECT_EQ(results[1].image, &contexts_json[1]["resultImages"][0]);

    EXPECT_EQ(item_roles(Json::parse(R"([{"role":"a"},{"role":1},"b",{"role":"c"}])")), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(item_roles(Json::parse(R"({"role":"a"})")).empty());
}

}  // namespace
}  // namespace nuvra::visual_agent
