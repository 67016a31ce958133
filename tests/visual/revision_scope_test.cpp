#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/visual/revision_scope.hpp"
#include "experts/visual/validation.hpp"

namespace nuvra::visual_agent {
namespace {

using json_record::Json;

// Two completed tasks: t1 (revision r2) made a hero and a scene image from one source; t2 made one image.
const Json kContexts = Json::parse(R"([
  {"taskId": "t1", "currentRevisionId": "r2", "count": 2,
   "sourceImages": [{"canonicalResourceKey": "src-1"}],
   "resultImages": [{"canonicalResourceKey": "img-a", "role": "hero"}, {"canonicalResourceKey": "img-b", "role": "scene"}],
   "shotPlan": [{"role": "hero"}, {"role": "scene"}]},
  {"taskId": "t2", "count": 1, "resultImages": [{"canonicalResourceKey": "img-c", "role": "hero"}],
   "shotPlan": [{"role": "hero"}]}
])");

RevisionContexts contexts_of(const Json& contexts) { return {contexts.begin(), contexts.end()}; }

VisualShotPlanItem shot(std::string role) { return {std::move(role), "t", "p", "a", {}}; }

VisualRouteDecision revision(RevisionScope scope, std::vector<std::string> keys, std::vector<std::string> roles) {
    VisualRouteDecision decision;
    decision.route = VisualRoute::DirectImage;
    decision.ready = true;
    VisualNormalizedRequest& n = decision.normalized_request;
    n.revision_scope = scope;
    n.count = static_cast<std::uint8_t>(keys.size());
    n.source_image_keys = std::move(keys);
    for (std::string& role : roles) n.shot_plan.push_back(shot(std::move(role)));
    return decision;
}

std::string refusal(const VisualResult<void>& checked) { return checked ? std::string() : checked.error().message(); }

constexpr std::string_view kSingleText =
    "single_image revision requires one exact result source, count=1 and its original shot role";
constexpr std::string_view kFullSetText =
    "full_set revision requires unambiguous frozen sources and a complete multi-output shot plan";
constexpr std::string_view kSelectedText =
    "selected_images 来源、版本或逐图职责不一致；按以下真实结果对应关系纠正字段，不得改成整套重做或单张。";

TEST(VisualRevisionScopeTest, SingleImage) {
    const RevisionContexts contexts = contexts_of(kContexts);
    EXPECT_EQ(refusal(revision_scope::check_single_image(revision(RevisionScope::SingleImage, {"img-b"}, {"scene"}), contexts)), "");

    VisualRouteDecision unready = revision(RevisionScope::SingleImage, {"img-b"}, {});
    unready.ready = false;
    EXPECT_EQ(refusal(revision_scope::check_single_image(unready, contexts)), "");

    VisualRouteDecision wrong_role = revision(RevisionScope::SingleImage, {"img-b"}, {"hero"});
    EXPECT_EQ(refusal(revision_scope::check_single_image(wrong_role, contexts)), kSingleText);
    wrong_role.ready = false;  // the role is only held against a ready decision
    EXPECT_EQ(refusal(revision_scope::check_single_image(wrong_role, contexts)), "");

    VisualRouteDecision two = revision(RevisionScope::SingleImage, {"img-b"}, {"scene"});
    two.normalized_request.count = 2;
    VisualRouteDecision source_only = revision(RevisionScope::SingleImage, {"src-1"}, {"hero"});
    VisualRouteDecision video = revision(RevisionScope::SingleImage, {"img-b"}, {"scene"});
    video.route = VisualRoute::DirectVideo;
    VisualRouteDecision two_shots = revision(RevisionScope::SingleImage, {"img-b"}, {"scene", "hero"});
    for (const auto* refused : {&two, &source_only, &video, &two_shots})
        EXPECT_EQ(refusal(revision_scope::check_single_image(*refused, contexts)), kSingleText);
}

VisualRouteDecision selected(std::vector<std::string> keys, std::vector<std::string> roles) {
    VisualRouteDecision decision = revision(RevisionScope::SelectedImages, keys, std::move(roles));
    VisualNormalizedRequest& n = decision.normalized_request;
    n.operation = "image_edit";
    n.edit_scope = "whole_image";
    n.target_task_id = "t1";
    n.target_resource_key = keys.front();
    n.parent_revision_id = "r2";
    return decision;
}

TEST(VisualRevisionScopeTest, SelectedImagesPassWithTheRealCorrespondence) {
    const RevisionContexts contexts = contexts_of(kContexts);
    EXPECT_EQ(refusal(revision_scope::check_selected_images(selected({"img-a", "img-b"}, {"hero", "scene"}), contexts)), "");
    EXPECT_EQ(refusal(revision_scope::check_selected_images(selected({"img-b", "img-a"}, {"scene", "hero"}), contexts)), "");

    // Without a currentRevisionId the task id is the revision; with a different one it is not.
    const Json without_revision = Json::parse(
        R"([{"taskId":"t1","resultImages":[{"canonicalResourceKey":"img-a","role":"hero"},{"canonicalResourceKey":"img-b","role":"scene"}]}])");
    VisualRouteDecision by_task = selected({"img-a", "img-b"}, {"hero", "scene"});
    by_task.normalized_request.parent_revision_id = "t1";
    EXPECT_EQ(refusal(revision_scope::check_selected_images(by_task, contexts_of(without_revision))), "");
    EXPECT_EQ(refusal(revision_scope::check_selected_images(by_task, contexts)),
              std::string(kSelectedText) +
                  R"({"availableResults":[{"canonicalResourceKey":"img-a","role":"hero"},{"canonicalResourceKey":"img-b","role":"scene"}],)"
                  R"("count":2,"editScope":"whole_image","expectedParentRevisionId":"r2","parentRevisionId":"t1",)"
                  R"("selectedPairs":[{"role":"hero","sourceImageKey":"img-a"},{"role":"scene","sourceImageKey":"img-b"}],)"
                  R"("shotCount":2,"sourceCount":2,"targetResourceKey":"img-a","targetTaskFound":true,"targetTaskId":"t1"})");
}

TEST(VisualRevisionScopeTest, SelectedImagesRefusalsShowTheCorrespondence) {
    const RevisionContexts contexts = contexts_of(kContexts);

    VisualRouteDecision elsewhere = selected({"img-a", "img-b"}, {"hero", "scene"});
    elsewhere.normalized_request.target_task_id = "t9";
    EXPECT_EQ(refusal(revision_scope::check_selected_images(elsewhere, contexts)),
              std::string(kSelectedText) +
                  R"({"availableResults":null,"count":2,"editScope":"whole_image","expectedParentRevisionId":null,)"
                  R"("parentRevisionId":"r2","selectedPairs":[{"role":"hero","sourceImageKey":"img-a"},)"
                  R"({"role":"scene","sourceImageKey":"img-b"}],"shotCount":2,"sourceCount":2,"targetResourceKey":"img-a",)"
                  R"("targetTaskFound":false,"targetTaskId":"t9"})");

    VisualRouteDecision three_shots = selected({"img-a", "img-b"}, {"hero", "scene", "detail"});
    three_shots.normalized_request.edit_scope.reset();
    three_shots.normalized_request.target_resource_key.reset();
    EXPECT_EQ(refusal(revision_scope::check_selected_images(three_shots, contexts)),
              std::string(kSelectedText) +
                  R"({"availableResults":[{"canonicalResourceKey":"img-a","role":"hero"},{"canonicalResourceKey":"img-b","role":"scene"}],)"
                  R"("count":2,"editScope":null,"expectedParentRevisionId":"r2","parentRevisionId":"r2",)"
                  R"("selectedPairs":[{"role":"hero","sourceImageKey":"img-a"},{"role":"scene","sourceImageKey":"img-b"}],)"
                  R"("shotCount":3,"sourceCount":2,"targetResourceKey":null,"targetTaskFound":true,"targetTaskId":"t1"})");

    // Each condition alone refuses.
    VisualRouteDecision swapped_roles = selected({"img-a", "img-b"}, {"scene", "hero"});
    VisualRouteDecision one_key = selected({"img-a"}, {"hero"});
    VisualRouteDecision other_target = selected({"img-a", "img-b"}, {"hero", "scene"});
    other_target.normalized_request.target_resource_key = "img-b";
    VisualRouteDecision annotation = selected({"img-a", "img-b"}, {"hero", "scene"});
    annotation.normalized_request.edit_scope = "history_annotation";
    VisualRouteDecision generated = selected({"img-a", "img-b"}, {"hero", "scene"});
    generated.normalized_request.operation = "image_generate";
    for (const auto* refused : {&swapped_roles, &one_key, &other_target, &annotation, &generated}) {
        const std::string text = refusal(revision_scope::check_selected_images(*refused, contexts));
        EXPECT_TRUE(text.starts_with(kSelectedText)) << text;
    }
}

TEST(VisualRevisionScopeTest, SelectedImagesObjectShowsTheNormalisedCount) {
    // Built from the decision as validation left it: the count 0 is already 1.
    const Json request = Json::parse(R"({
      "prompt": "把这两张换成蓝色", "executionMode": "auto",
      "capabilities": {"capabilities": [{"intent": "image_edit", "capabilityVersion": "v1"}]},
      "activeVisualContext": {"taskId": "t1", "currentRevisionId": "r2",
        "resultImages": [{"canonicalResourceKey": "img-a", "role": "hero"}, {"canonicalResourceKey": "img-b", "role": "scene"}]},
      "attachments": [
        {"name": "a.png", "kind": "image", "mimeType": null, "scope": "history", "resourceKey": "img-a"},
        {"name": "b.png", "kind": "image", "mimeType": null, "scope": "history", "resourceKey": "img-b"}]
    })");
    const Json decision = Json::parse(R"({
      "route": "direct_image", "needsVision": false, "confidence": 0.9, "ready": true, "canUseDefaults": false,
      "normalizedRequest": {"operation": "image_edit", "revisionScope": "selected_images", "count": 0,
        "sourceImageKeys": ["img-a", "img-b"], "editScope": "whole_image", "editMode": "replace", "targetTaskId": "t1",
        "targetResourceKey": "img-a", "parentRevisionId": "r2",
        "shotPlan": [{"role": "hero", "title": "t", "prompt": "p", "acceptanceCriteria": "a"},
                     {"role": "scene", "title": "t", "prompt": "p", "acceptanceCriteria": "a"}]}
    })");
    auto read = read_decision(decision).value();
    const auto checked = validate_decision(read, json_record::from_value<VisualAgentRequest>(request).value());
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().display().find(R"(,"count":1,"editScope":"whole_image",)"), std::string::npos)
        << checked.error().display();

    auto fixed = read_decision(decision).value();
    fixed.normalized_request.count = 2;
    EXPECT_TRUE(validate_decision(fixed, json_record::from_value<VisualAgentRequest>(request).value()));
}

TEST(VisualRevisionScopeTest, FullSet) {
    const RevisionContexts contexts = contexts_of(kContexts);
    // The source of t1 and one of its results both point at t1; roles and count match its plan.
    EXPECT_EQ(refusal(revision_scope::check_full_set(revision(RevisionScope::FullSet, {"src-1", "img-b"}, {"hero", "scene"}), contexts)), "");

    // The one context holding the source must be the only one, and must say how many images it made.
    const Json shared = Json::parse(R"([
      {"taskId":"t1","count":2,"sourceImages":[{"canonicalResourceKey":"src-1"}],"shotPlan":[{"role":"hero"},{"role":"scene"}]},
      {"taskId":"t2","count":2,"resultImages":[{"canonicalResourceKey":"src-1"}],"shotPlan":[{"role":"hero"},{"role":"scene"}]}])");
    const Json uncounted = Json::parse(R"([
      {"taskId":"t1","sourceImages":[{"canonicalResourceKey":"src-1"}],"shotPlan":[{"role":"hero"},{"role":"scene"}]}])");
    VisualRouteDecision set = revision(RevisionScope::FullSet, {"src-1"}, {"hero", "scene"});
    set.normalized_request.count = 2;
    EXPECT_EQ(refusal(revision_scope::check_full_set(set, contexts_of(Json::array({shared[0]})))), "");
    EXPECT_EQ(refusal(revision_scope::check_full_set(set, contexts_of(shared))), kFullSetText);
    EXPECT_EQ(refusal(revision_scope::check_full_set(set, contexts_of(uncounted))), kFullSetText);

    VisualRouteDecision single = revision(RevisionScope::FullSet, {"img-c"}, {"hero"});
    EXPECT_EQ(refusal(revision_scope::check_full_set(single, contexts)), kFullSetText);  // count 1
    VisualRouteDecision reordered = revision(RevisionScope::FullSet, {"src-1", "img-a"}, {"scene", "hero"});
    VisualRouteDecision no_keys = revision(RevisionScope::FullSet, {}, {"hero", "scene"});
    no_keys.normalized_request.count = 2;
    VisualRouteDecision short_plan = revision(RevisionScope::FullSet, {"src-1", "img-a"}, {"hero"});
    for (const auto* refused : {&reordered, &no_keys, &short_plan})
        EXPECT_EQ(refusal(revision_scope::check_full_set(*refused, contexts)), kFullSetText);
}

TEST(VisualRevisionScopeTest, NoScopeNoCheck) {
    VisualRouteDecision decision = revision(RevisionScope::FullSet, {}, {});
    decision.normalized_request.revision_scope.reset();
    EXPECT_TRUE(revision_scope::check(decision, {}));
    decision.normalized_request.revision_scope = RevisionScope::SingleImage;
    EXPECT_EQ(refusal(revision_scope::check(decision, {})), kSingleText);
}

}  // namespace
}  // namespace nuvra::visual_agent
