#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "experts/visual/validation.hpp"

namespace nuvra::visual_agent {
namespace {

using json_record::Json;

// Every capability the contract asks about is usable; three skills are installed, the poster one with a
// text flag that does not enable it.
const Json kRequest = Json::parse(R"({
  "prompt": "  做一张新品海报 ",
  "executionMode": "auto",
  "capabilities": {
    "capabilities": [
      {"intent": "image_generate", "capabilityVersion": "v1"},
      {"intent": "image_edit", "capabilityVersion": "v1"},
      {"intent": "detail_images", "capabilityVersion": "v1"},
      {"intent": "video_generate", "capabilityVersion": "v1"},
      {"intent": "video_reverse", "capabilityVersion": "v1"}
    ],
    "visualSkills": [
      {"skillId": "nuvra.visual.product_image", "enabled": true},
      {"skillId": "nuvra.visual.description_images", "enabled": true},
      {"skillId": "nuvra.visual.poster", "enabled": "true"}
    ]
  },
  "attachments": [
    {"name": "a.png", "kind": "image", "mimeType": null, "scope": "current", "resourceKey": "img-a"},
    {"name": "b.png", "kind": "image", "mimeType": null, "scope": "history", "resourceKey": "img-b"},
    {"name": "c.png", "kind": "image", "mimeType": null, "scope": "library", "resourceKey": "img-c"},
    {"name": "d.png", "kind": "image", "mimeType": null, "scope": "quoted", "resourceKey": "img-d"},
    {"name": "v.mp4", "kind": "video", "mimeType": null, "scope": "current", "resourceKey": "vid-v"}
  ]
})");

// A ready single image that passes every rule.
const Json kDecision = Json::parse(R"({
  "route": "direct_image", "needsVision": false, "confidence": 0.9, "ready": true, "canUseDefaults": true,
  "normalizedRequest": {"operation": "image_generate", "prompt": "新品海报", "count": 1}
})");

// A ready image edit of a history image with every execution field filled.
const Json kImageEdit = Json::parse(R"({"normalizedRequest": {
  "operation": "image_edit", "sourceImageKeys": ["img-b"], "editScope": "whole_image", "editMode": "replace",
  "targetTaskId": "t1", "targetResourceKey": "img-b", "parentRevisionId": "r1"
}})");

// Merges JSON patches (null removes a key).
Json patched(Json base, std::initializer_list<Json> patches) {
    for (const Json& patch : patches) base.merge_patch(patch);
    return base;
}

struct Outcome {
    std::string error;  // the refusal's detail, empty when the decision passed
    VisualRouteDecision decision;
};

Outcome validate(const Json& decision_json, const Json& request_json = kRequest) {
    auto decision = read_decision(decision_json);
    auto request = json_record::from_value<VisualAgentRequest>(request_json);
    if (!decision || !request) {
        ADD_FAILURE() << "fixture does not read: " << (decision ? request.error() : decision.error());
        return {};
    }
    const auto checked = validate_decision(*decision, *request);
    if (!checked) {
        EXPECT_EQ(checked.error().kind(), VisualAgentError::Kind::InvalidOutput);
    }
    return {checked ? std::string() : checked.error().message(), std::move(*decision)};
}

Json shots(std::initializer_list<const char*> roles, bool same_prompt = false) {
    Json plan = Json::array();
    for (const char* role : roles)
        plan.push_back({{"role", role}, {"title", "t"}, {"prompt", same_prompt ? std::string("p") : std::string("p-") + role},
                        {"acceptanceCriteria", "a"}});
    return plan;
}

Json main_images(const char* set_type, Json count, Json plan) {
    return {{"normalizedRequest",
             {{"operation", "main_image"}, {"setType", set_type}, {"count", std::move(count)}, {"shotPlan", std::move(plan)}}}};
}

const Json kPendingTask = {{"pendingTask", Json::object()}};

struct RuleCase {
    const char* what;
    Json decision;
    Json request;
    const char* error;  // nullptr: passes
};

TEST(VisualValidationTest, EachRuleRefusesWithItsText) {
    const Json edit = patched(kDecision, {kImageEdit});
    const Json description = patched(kDecision, {{{"route", "description_images"}, {"ready", false}, {"question", "几张？"},
                                                  {"normalizedRequest", {{"operation", "detail_images"}, {"count", nullptr}}}}});
    const char* edit_target_text =
        "image_edit requires an explicit edit mode, target task/image and parent revision; incremental edits must "
        "preserve existing text";
    const char* set_type_text =
        "setType is only valid for product main or detail images; image_edit must return setType=null; preserve the "
        "selected operation, source, revisionScope, count and shotPlan, and return the complete JSON";
    Json many_keys = Json::array();
    for (int i = 0; i < 33; ++i) many_keys.push_back("k" + std::to_string(i));
    const Json ordered_main = shots({"promotion", "selling-point", "detail", "scene", "white-background"});
    const Json shuffled_main = shots({"selling-point", "promotion", "detail", "scene", "white-background"});

    const std::vector<RuleCase> cases{
        {"1 unknown skill", patched(kDecision, {{{"normalizedRequest", {{"visualSkillId", "nuvra.visual.logo"}}}}}), kRequest,
         "visualSkillId is not an installed visual skill"},
        {"1 skill off its route", patched(kDecision, {{{"normalizedRequest", {{"visualSkillId", "nuvra.visual.video"}}}}}),
         kRequest, "visualSkillId does not match its production route"},
        {"1 description skill on a direct image that is no edit",
         patched(kDecision, {{{"normalizedRequest", {{"visualSkillId", "nuvra.visual.description_images"}}}}}), kRequest,
         "visualSkillId does not match its production route"},
        {"1 enabled only as text", patched(kDecision, {{{"normalizedRequest", {{"visualSkillId", "nuvra.visual.poster"}}}}}),
         kRequest, "selected visual skill is not enabled for this employee"},
        {"1 enabled skill", patched(kDecision, {{{"normalizedRequest", {{"visualSkillId", "nuvra.visual.product_image"}}}}}),
         kRequest, nullptr},
        {"2", patched(kDecision, {{{"normalizedRequest", {{"deleteNoMatches", true}}}}}), kRequest,
         "deleteNoMatches requires a complete file inventory"},
        {"3", patched(kDecision, {{{"pendingAction", "continue"}}}), kRequest, "pendingAction requires an existing pending task"},
        {"4 four sources", patched(kDecision, {{{"normalizedRequest", {{"sourceImageKeys", {"img-a", "img-b", "img-c", "img-d"}}}}}}),
         kRequest, "sourceImageKeys must contain at most 3 distinct image resources"},
        {"4 a repeated source", patched(kDecision, {{{"normalizedRequest", {{"sourceImageKeys", {"img-a", "img-a"}}}}}}), kRequest,
         "sourceImageKeys must contain at most 3 distinct image resources"},
        {"4 selected images edit", patched(edit, {{{"normalizedRequest", {{"revisionScope", "selected_images"}, {"sourceImageKeys", many_keys}}}}}),
         kRequest, "sourceImageKeys must contain at most 32 distinct image resources"},
        {"5 chat without vision", patched(kDecision, {{{"route", "chat"}, {"reply", "好"}, {"normalizedRequest", {{"operation", nullptr}, {"sourceImageKeys", {"img-a"}}}}}}),
         kRequest, "sourceImageKeys require a vision chat or image/video production route"},
        {"5 a video key", patched(kDecision, {{{"normalizedRequest", {{"sourceImageKeys", {"vid-v"}}}}}}), kRequest,
         "sourceImageKeys must reference image resources from available_files"},
        {"5 an image of any scope", patched(kDecision, {{{"normalizedRequest", {{"sourceImageKeys", {"img-c"}}}}}}), kRequest, nullptr},
        {"6 an attachment fact without its source",
         patched(kDecision, {{{"normalizedRequest", {{"factualEvidence", {{{"id", "f1"}, {"statement", "红色"}, {"sourceType", "attachment"}, {"sourceImageKey", "img-a"}, {"requiredInImage", false}}}}}}}}),
         kRequest, "factualEvidence must contain distinct evidence IDs with valid structured provenance"},
        {"6 ids equal after trimming",
         patched(kDecision, {{{"normalizedRequest", {{"factualEvidence", {{{"id", "f1"}, {"statement", "s"}, {"sourceType", "user_text"}, {"sourceImageKey", nullptr}, {"requiredInImage", false}},
                                                                          {{"id", " f1"}, {"statement", "s"}, {"sourceType", "user_text"}, {"sourceImageKey", nullptr}, {"requiredInImage", false}}}}}}}}),
         kRequest, "factualEvidence must contain distinct evidence IDs with valid structured provenance"},
        {"6 user text citing an image",
         patched(kDecision, {{{"normalizedRequest", {{"sourceImageKeys", {"img-a"}}, {"factualEvidence", {{{"id", "f1"}, {"statement", "s"}, {"sourceType", "user_text"}, {"sourceImageKey", "img-a"}, {"requiredInImage", false}}}}}}}}),
         kRequest, "factualEvidence must contain distinct evidence IDs with valid structured provenance"},
        {"6 a cited source",
         patched(kDecision, {{{"normalizedRequest", {{"sourceImageKeys", {"img-a"}}, {"factualEvidence", {{{"id", "f1"}, {"statement", "s"}, {"sourceType", "attachment"}, {"sourceImageKey", "img-a"}, {"requiredInImage", false}}}}}}}}),
         kRequest, nullptr},
        {"7", kDecision, patched(kRequest, {kPendingTask}), "a production route must explicitly continue or replace the pending task"},
        {"7 replacing", patched(kDecision, {{{"pendingAction", "replace"}}}), patched(kRequest, {kPendingTask}), nullptr},
        {"8", patched(kDecision, {{{"route", "web_search"}, {"searchQuery", "q"}, {"pendingAction", "continue"}, {"normalizedRequest", {{"operation", nullptr}}}}}),
         patched(kRequest, {kPendingTask}), "search and Office routes cannot mutate a pending production task"},
        {"9", patched(kDecision, {{{"pendingAction", "cancel"}}}), patched(kRequest, {kPendingTask}),
         "cancelling a pending task must return a chat acknowledgement"},
        {"12 no edit scope", patched(edit, {{{"normalizedRequest", {{"editScope", nullptr}}}}}), kRequest,
         "image_edit requires explicit editScope; unresolved_region must clarify before execution"},
        {"12 unresolved region", patched(edit, {{{"normalizedRequest", {{"editScope", "unresolved_region"}}}}}), kRequest,
         "image_edit requires explicit editScope; unresolved_region must clarify before execution"},
        {"12 current annotation on an upload",
         patched(edit, {{{"normalizedRequest", {{"editScope", "current_annotation"}, {"sourceImageKeys", {"img-d"}}, {"targetResourceKey", "img-d"},
                                                {"targetTaskId", nullptr}, {"parentRevisionId", nullptr}, {"count", 1}}}}}),
         kRequest, nullptr},
        {"12 current annotation with a task id",
         patched(edit, {{{"normalizedRequest", {{"editScope", "current_annotation"}, {"sourceImageKeys", {"img-a"}}, {"targetResourceKey", "img-a"},
                                                {"parentRevisionId", nullptr}, {"count", 1}}}}}),
         kRequest, "current_annotation requires one current uploaded target, count=1, revisionScope=null and no historical task/version IDs"},
        {"12 current annotation on a history image",
         patched(edit, {{{"normalizedRequest", {{"editScope", "current_annotation"}, {"targetTaskId", nullptr}, {"parentRevisionId", nullptr}, {"count", 1}}}}}),
         kRequest, "current_annotation requires one current uploaded target, count=1, revisionScope=null and no historical task/version IDs"},
        {"12 no parent revision", patched(edit, {{{"normalizedRequest", {{"parentRevisionId", nullptr}}}}}), kRequest, edit_target_text},
        {"12 unknown edit mode", patched(edit, {{{"normalizedRequest", {{"editMode", "partial"}}}}}), kRequest, edit_target_text},
        {"12 incremental must keep text", patched(edit, {{{"normalizedRequest", {{"editMode", "incremental"}}}}}), kRequest, edit_target_text},
        {"12 incremental keeping text", patched(edit, {{{"normalizedRequest", {{"editMode", "incremental"}, {"preserveExistingText", true}}}}}),
         kRequest, nullptr},
        {"13", patched(kDecision, {{{"normalizedRequest", {{"preserveExistingText", false}}}}}), kRequest,
         "edit fields are only valid for image_edit"},
        {"13 skipped for an unready edit",
         patched(edit, {{{"ready", false}, {"question", "改哪里？"}, {"normalizedRequest", {{"editScope", "anything"}}}}}), kRequest, nullptr},
        {"14 office route", patched(kDecision, {{{"route", "office_document"}, {"normalizedRequest", {{"operation", nullptr}}}}}), kRequest,
         "route and normalizedRequest.operation are inconsistent"},
        {"14 search with an operation", patched(kDecision, {{{"route", "web_search"}, {"searchQuery", "q"}}}), kRequest,
         "route and normalizedRequest.operation are inconsistent"},
        {"15 capture without a link", patched(kDecision, {{{"route", "short_video_capture"}, {"normalizedRequest", {{"operation", "short_video_capture"}}}}}),
         kRequest, "short_video_capture requires only videoUrl and no pending action"},
        {"15 a link elsewhere", patched(kDecision, {{{"normalizedRequest", {{"videoUrl", "https://v.douyin.com/x"}}}}}), kRequest,
         "videoUrl requires the short_video_capture route"},
        {"15 reverse with a search",
         patched(kDecision, {{{"route", "video_reverse"}, {"searchQuery", "q"}, {"normalizedRequest", {{"operation", "video_reverse"}, {"sourceVideoName", "v.mp4"}}}}}),
         kRequest, "video_reverse requires sourceVideoName and no pending action"},
        {"15 a video name elsewhere", patched(kDecision, {{{"normalizedRequest", {{"sourceVideoName", "v.mp4"}}}}}), kRequest,
         "sourceVideoName requires the video_reverse route"},
        {"16", patched(kDecision, {{{"normalizedRequest", {{"officeFormats", {"docx"}}}}}}), kRequest,
         "文档、Word、Excel、PowerPoint 和 PDF 文件任务必须提交给文档处理专家；美工专家不执行 Office 文件任务"},
        {"16 a blank title is no title", patched(kDecision, {{{"normalizedRequest", {{"documentTitle", " \u3000"}}}}}), kRequest, nullptr},
        {"17 two deletion answers",
         patched(kDecision, {{{"route", "file_delete"}, {"normalizedRequest", {{"operation", "file_delete"}, {"deleteTargetKeys", {"img-c"}}, {"needsFileInventory", true}}}}}),
         kRequest, "file_delete requires inventory or exact resource keys and no pending action"},
        {"17 deletion fields elsewhere", patched(kDecision, {{{"normalizedRequest", {{"needsFileInventory", true}}}}}), kRequest,
         "delete target fields require the file_delete route"},
        {"21 main image without set type", patched(kDecision, {{{"normalizedRequest", {{"operation", "main_image"}}}}}), kRequest,
         "ready main_image requires setType"},
        {"21 custom main images without count", patched(kDecision, {main_images("custom", nullptr, ordered_main)}), kRequest,
         "custom main image set requires an explicit count"},
        {"21 three main images, two shots", patched(kDecision, {main_images("custom", 3, shots({"a", "b"}))}), kRequest,
         "main_image requires one distinct valid shotPlan item per output"},
        {"21 three main images", patched(kDecision, {main_images("custom", 3, shots({"a", "b", "c"}))}), kRequest, nullptr},
        {"21 standard set out of order", patched(kDecision, {main_images("standard_full", nullptr, shuffled_main)}), kRequest,
         "standard_full main image set requires the ordered five-role contract"},
        {"21 the same shots as a custom set", patched(kDecision, {main_images("custom", 5, shuffled_main)}), kRequest, nullptr},
        {"21 standard set", patched(kDecision, {main_images("standard_full", nullptr, ordered_main)}), kRequest, nullptr},
        {"21 unready main images keep no shots",
         patched(kDecision, {main_images("custom", 3, shots({"a", "b", "c"})), {{"ready", false}, {"question", "风格？"}}}), kRequest,
         "shotPlan is only valid for multi-image production routes"},
        {"21 ready description images without set type", patched(description, {{{"ready", true}}}), kRequest,
         "ready description_images requires setType"},
        {"21 unready description images keep shots", patched(description, {{{"normalizedRequest", {{"shotPlan", shots({"hero"})}}}}}), kRequest, nullptr},
        {"21 two images sharing a prompt",
         patched(kDecision, {{{"normalizedRequest", {{"count", 2}, {"shotPlan", shots({"a", "b"}, true)}}}}}), kRequest,
         "multi-image direct_image requires one distinct valid shotPlan item per output"},
        {"21 two edits sharing a prompt",
         patched(edit, {{{"normalizedRequest", {{"count", 2}, {"sourceImageKeys", {"img-b", "img-c"}}, {"shotPlan", shots({"a", "b"}, true)}}}}}),
         kRequest, nullptr},
        {"21 a set type on free images", patched(kDecision, {{{"normalizedRequest", {{"setType", "custom"}}}}}), kRequest, set_type_text},
        {"21 a shot plan on a video",
         patched(kDecision, {{{"route", "direct_video"}, {"normalizedRequest", {{"operation", "video_generate"}, {"shotPlan", shots({"a"})}}}}}),
         kRequest, "shotPlan is only valid for multi-image production routes"},
        {"22", patched(edit, {{{"normalizedRequest", {{"sourceImageKeys", Json::array()}}}}}), kRequest,
         "source-required image production must select sourceImageKeys"},
        {"24 blank search", patched(kDecision, {{{"route", "web_search"}, {"searchQuery", "  "}, {"normalizedRequest", {{"operation", nullptr}}}}}),
         kRequest, "web_search route requires searchQuery"},
        {"24 unready without question", patched(kDecision, {{{"ready", false}, {"question", "\u3000"}}}), kRequest,
         "an unready production route requires question"},
        {"25 chat without reply", patched(kDecision, {{{"route", "chat"}, {"reply", " "}, {"normalizedRequest", {{"operation", nullptr}}}}}),
         kRequest, "non-vision chat route requires reply"},
        {"25 vision chat without images", patched(kDecision, {{{"route", "chat"}, {"needsVision", true}, {"normalizedRequest", {{"operation", nullptr}}}}}),
         kRequest, "vision chat requires a current/quoted image or model-selected sourceImageKeys"},
        {"25 vision chat reading this turn's image",
         patched(kDecision, {{{"route", "chat"}, {"needsVision", true}, {"normalizedRequest", {{"operation", nullptr}}}}}),
         patched(kRequest, {{{"sourceCount", 1}}}), nullptr},
        {"25 vision chat with a chosen image",
         patched(kDecision, {{{"route", "chat"}, {"needsVision", true}, {"normalizedRequest", {{"operation", nullptr}, {"sourceImageKeys", {"img-b"}}}}}}),
         kRequest, nullptr},
    };
    for (const RuleCase& c : cases) EXPECT_EQ(validate(c.decision, c.request).error, c.error ? c.error : "") << c.what;
}

TEST(VisualValidationTest, ShotFactsListTheIdsThatBreakTheRule) {
    const Json evidence = Json::parse(R"([
        {"id":"f1","statement":"红色","sourceType":"user_text","sourceImageKey":null,"requiredInImage":true},
        {"id":"f2","statement":"防水","sourceType":"user_text","sourceImageKey":null,"requiredInImage":true}])");
    auto facts = [&](Json plan) {
        return patched(kDecision, {{{"normalizedRequest", {{"factualEvidence", evidence}, {"shotPlan", std::move(plan)}}}}});
    };
    Json plan = shots({"a", "b"});
    plan[0]["factIds"] = {"f1", "f9"};
    plan[1]["factIds"] = {"say \"hi\""};
    EXPECT_EQ(validate(facts(plan)).error,
              "shotPlan factIds must reference declared evidence and cover every required image fact; "
              "unknown=[\"f9\", \"say \\\"hi\\\"\"]; uncovered=[\"f2\"]; duplicate references valid=false");
    // A fact named twice in one shot (after trimming) breaks the rule though every list is empty.
    plan[0]["factIds"] = {"f1", " f1 "};
    plan[1]["factIds"] = {"f2"};
    EXPECT_EQ(validate(facts(plan)).error,
              "shotPlan factIds must reference declared evidence and cover every required image fact; "
              "unknown=[]; uncovered=[]; duplicate references valid=false");
    // Trimmed ids match; coverage needs the exact id somewhere.
    plan[0]["factIds"] = {" f1 "};
    EXPECT_EQ(validate(facts(plan)).error,
              "shotPlan factIds must reference declared evidence and cover every required image fact; "
              "unknown=[]; uncovered=[\"f1\"]; duplicate references valid=true");
    plan[0]["factIds"] = {"f1", "f2"};
    plan[1]["factIds"] = {" f2"};
    EXPECT_EQ(validate(facts(plan)).error, "");
}

TEST(VisualValidationTest, ConfidenceIsFiniteAndClamped) {
    EXPECT_EQ(validate(patched(kDecision, {{{"confidence", 1.7}}})).decision.confidence, 1.0);

    const Outcome negative = validate(patched(kDecision, {{{"confidence", -0.2}}}));
    EXPECT_EQ(negative.decision.confidence, 0.0);
    EXPECT_FALSE(negative.decision.ready);
    EXPECT_EQ(negative.decision.question, "我还不能确定需要执行的具体成品形式，请补充用途和交付要求。");

    auto decision = read_decision(kDecision).value();
    decision.confidence = std::nan("");
    const auto request = json_record::from_value<VisualAgentRequest>(kRequest).value();
    EXPECT_EQ(validate_decision(decision, request).error().message(), "confidence is not finite");
}

TEST(VisualValidationTest, LowConfidenceAsksInsteadOfRunning) {
    const Outcome at_floor = validate(patched(kDecision, {{{"confidence", 0.55}}}));
    EXPECT_TRUE(at_floor.decision.ready);

    const Outcome low = validate(patched(kDecision, {{{"confidence", 0.5}}}));
    EXPECT_EQ(low.error, "");
    EXPECT_FALSE(low.decision.ready);
    EXPECT_EQ(low.decision.question, "我还不能确定需要执行的具体成品形式，请补充用途和交付要求。");

    const Outcome own_question = validate(patched(kDecision, {{{"confidence", 0.5}, {"question", " 要几张？ "}}}));
    EXPECT_EQ(own_question.decision.question, "要几张？");
}

TEST(VisualValidationTest, NormalisesTextsCountAndRatio) {
    const Outcome texts = validate(patched(kDecision, {{{"reply", "  好的 "}, {"searchQuery", "\u3000"},
                                                        {"normalizedRequest", {{"prompt", nullptr}, {"count", 0}}}}}));
    EXPECT_EQ(texts.error, "");
    EXPECT_EQ(texts.decision.reply, "好的");
    EXPECT_FALSE(texts.decision.search_query);
    EXPECT_EQ(texts.decision.normalized_request.prompt, "做一张新品海报");
    EXPECT_EQ(texts.decision.normalized_request.count, 1);

    const Json description = patched(kDecision, {{{"route", "description_images"}, {"ready", false}, {"question", "卖点？"},
                                                  {"normalizedRequest", {{"operation", "detail_images"}}}}});
    EXPECT_EQ(validate(description).decision.normalized_request.aspect_ratio, "9:16");
    const Outcome sized = validate(patched(description, {{{"normalizedRequest", {{"size", "1024x1024"}}}}}));
    EXPECT_FALSE(sized.decision.normalized_request.aspect_ratio);
    EXPECT_EQ(validate(patched(description, {{{"normalizedRequest", {{"aspectRatio", "3:4"}}}}})).decision.normalized_request.aspect_ratio,
              "3:4");
}

TEST(VisualValidationTest, EditWithoutSourceAsksForImages) {
    const Json unready = patched(kDecision, {kImageEdit, {{"ready", false}, {"missingRequired", {"style"}},
                                                          {"normalizedRequest", {{"sourceImageKeys", Json::array()}}}}});
    const Outcome asked = validate(unready);
    EXPECT_EQ(asked.error, "");
    EXPECT_EQ(asked.decision.missing_required, (std::vector<std::string>{"style", "source_images"}));
    EXPECT_EQ(asked.decision.question, "这个任务需要保持商品一致，请先添加商品图片。");

    const Outcome kept = validate(patched(unready, {{{"missingRequired", {"source_images"}}, {"question", "请上传商品图"}}}));
    EXPECT_EQ(kept.decision.missing_required, (std::vector<std::string>{"source_images"}));
    EXPECT_EQ(kept.decision.question, "请上传商品图");
}

TEST(VisualValidationTest, MissingCapabilityAsksToTryLater) {
    Json request = kRequest;
    request["capabilities"]["capabilities"] = Json::parse(R"([{"intent":"image_generate","available":false,"capabilityVersion":"v1"}])");
    const Json standard = main_images("standard_full", nullptr, shots({"promotion", "selling-point", "detail", "scene", "white-background"}));
    const Outcome main = validate(patched(kDecision, {standard, {{"question", "旧问题"}}}), request);
    EXPECT_EQ(main.error, "");
    EXPECT_FALSE(main.decision.ready);
    EXPECT_EQ(main.decision.question, "当前云端暂时没有可用的image_generate能力，请稍后再试。");

    const Json reverse = patched(kDecision, {{{"route", "video_reverse"}, {"normalizedRequest", {{"operation", "video_reverse"}, {"sourceVideoName", "v.mp4"}}}}});
    EXPECT_EQ(validate(reverse, request).decision.question, "当前云端暂时没有可用的video_reverse能力，请稍后再试。");
    EXPECT_TRUE(validate(reverse).decision.ready);
}

TEST(VisualValidationTest, ChatIsNeverReady) {
    const Outcome chat = validate(patched(kDecision, {{{"route", "chat"}, {"reply", "你好"}, {"normalizedRequest", {{"operation", nullptr}}}}}));
    EXPECT_EQ(chat.error, "");
    EXPECT_FALSE(chat.decision.ready);
    EXPECT_FALSE(chat.decision.question);
}

}  // namespace
}  // namespace nuvra::visual_agent
