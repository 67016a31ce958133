#include "experts/visual/revision_scope.hpp"

#include <algorithm>

#include "experts/visual/decision_helpers.hpp"

namespace nuvra::visual_agent::revision_scope {

using json_record::Json;

namespace {

constexpr std::string_view kSingleImageRefusal =
    "single_image revision requires one exact result source, count=1 and its original shot role";
constexpr std::string_view kSelectedImagesRefusal =
    "selected_images 来源、版本或逐图职责不一致；按以下真实结果对应关系纠正字段，不得改成整套重做或单张。";
constexpr std::string_view kFullSetRefusal =
    "full_set revision requires unambiguous frozen sources and a complete multi-output shot plan";

VisualResult<void> refuse(std::string detail) {
    return std::unexpected(VisualAgentError::invalid_output(std::move(detail)));
}

bool revises_product_images(VisualRoute route) {
    return route == VisualRoute::DirectImage || route == VisualRoute::DescriptionImages;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// `currentRevisionId` when it is a text, else `taskId` when that is a text.
std::optional<std::string> revision_id(const Json& context) {
    if (auto current = json_record::string_member(context, "currentRevisionId")) return current;
    return json_record::string_member(context, "taskId");
}

// A context's `count`, when it is a whole number from 0 to 255.
std::optional<std::uint64_t> frozen_count(const Json& context) {
    const Json* count = member(context, "count");
    if (!count || !count->is_number_integer()) return std::nullopt;
    if (count->is_number_unsigned()) {
        const auto value = count->get<std::uint64_t>();
        return value <= 255 ? std::optional(value) : std::nullopt;
    }
    const auto value = count->get<std::int64_t>();
    return value >= 0 && value <= 255 ? std::optional(static_cast<std::uint64_t>(value)) : std::nullopt;
}

bool has_result_with_role(const Json& context, std::string_view key, std::string_view role) {
    const Json* results = member(context, "resultImages");
    if (!results || !results->is_array()) return false;
    return std::ranges::any_of(*results, [&](const Json& image) {
        return json_record::string_member(image, "canonicalResourceKey") == key &&
               json_record::string_member(image, "role") == role;
    });
}

std::vector<std::string> shot_roles(const VisualNormalizedRequest& request) {
    std::vector<std::string> roles;
    for (const VisualShotPlanItem& shot : request.shot_plan) roles.push_back(shot.role);
    return roles;
}

// The target context's revision matches the decision's parent revision, and each source is a result of
// it with the role of the shot item at the same position.
bool pairs_match(const VisualNormalizedRequest& request, const Json& context) {
    if (revision_id(context) != request.parent_revision_id) return false;
    const Json* results = member(context, "resultImages");
    if (!results || !results->is_array() || results->empty()) return false;
    const std::size_t pairs = std::min(request.source_image_keys.size(), request.shot_plan.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        if (!has_result_with_role(context, request.source_image_keys[i], request.shot_plan[i].role)) return false;
    }
    return true;
}

Json optional_text_value(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// What the model must see to correct a selected-images revision: the decision's fields against the target
// task's real results.
Json selected_images_correspondence(const VisualNormalizedRequest& request, const Json* target) {
    Json expected_parent = nullptr;
    Json available = nullptr;
    if (target) {
        if (const Json* current = member(*target, "currentRevisionId")) {
            expected_parent = *current;
        } else if (const Json* task = member(*target, "taskId")) {
            expected_parent = *task;
        }
        if (const Json* results = member(*target, "resultImages")) available = *results;
    }
    Json pairs = Json::array();
    const std::size_t count = std::min(request.source_image_keys.size(), request.shot_plan.size());
    for (std::size_t i = 0; i < count; ++i)
        pairs.push_back(Json{{"role", request.shot_plan[i].role}, {"sourceImageKey", request.source_image_keys[i]}});
    return Json{{"availableResults", std::move(available)},
                {"count", request.count ? Json(*request.count) : Json(nullptr)},
                {"editScope", optional_text_value(request.edit_scope)},
                {"expectedParentRevisionId", std::move(expected_parent)},
                {"parentRevisionId", optional_text_value(request.parent_revision_id)},
                {"selectedPairs", std::move(pairs)},
                {"shotCount", request.shot_plan.size()},
                {"sourceCount", request.source_image_keys.size()},
                {"targetResourceKey", optional_text_value(request.target_resource_key)},
                {"targetTaskFound", target != nullptr},
                {"targetTaskId", optional_text_value(request.target_task_id)}};
}

}  // namespace

VisualResult<void> check_single_image(const VisualRouteDecision& decision, const RevisionContexts& contexts) {
    const VisualNormalizedRequest& request = decision.normalized_request;
    const bool shape = revises_product_images(decision.route) && request.count == 1 &&
                       request.source_image_keys.size() == 1 && (!decision.ready || request.shot_plan.size() == 1);
    if (!shape) return refuse(std::string(kSingleImageRefusal));
    const std::string& key = request.source_image_keys.front();
    const auto matches = [&](const ContextResultImage& result) {
        if (!decision.ready) return true;
        return json_record::string_member(*result.image, "role") == request.shot_plan.front().role;
    };
    if (!std::ranges::any_of(result_images_with_key(contexts, key), matches)) return refuse(std::string(kSingleImageRefusal));
    return {};
}

VisualResult<void> check_selected_images(const VisualRouteDecision& decision, const RevisionContexts& contexts) {
    const VisualNormalizedRequest& request = decision.normalized_request;
    const Json* target = find_context_by_task_id(contexts, request.target_task_id);
    const std::size_t sources = request.source_image_keys.size();
    const bool consistent = request.operation == "image_edit" && request.edit_scope == "whole_image" && sources >= 2 &&
                            request.count && std::size_t{*request.count} == sources &&
                            request.shot_plan.size() == sources &&
                            request.target_resource_key == request.source_image_keys.front() && target &&
                            pairs_match(request, *target);
    if (consistent) return {};
    return refuse(std::string(kSelectedImagesRefusal) +
                  json_record::dump(selected_images_correspondence(request, target)));
}

VisualResult<void> check_full_set(const VisualRouteDecision& decision, const RevisionContexts& contexts) {
    const VisualNormalizedRequest& request = decision.normalized_request;
    const Json* matching = nullptr;
    std::size_t matches = 0;
    for (const Json& context : contexts) {
        if (!covers_resource_keys(context, request.source_image_keys)) continue;
        matching = &context;
        ++matches;
    }
    const bool frozen = matches == 1 && request.count && frozen_count(*matching) == std::uint64_t{*request.count} && [&] {
        const Json* shot_plan = member(*matching, "shotPlan");
        return shot_plan && shot_plan->is_array() && item_roles(*shot_plan) == shot_roles(request);
    }();
    const bool complete = revises_product_images(decision.route) && request.count && *request.count >= 2 &&
                          (!decision.ready || request.shot_plan.size() == std::size_t{*request.count});
    if (!frozen || !complete) return refuse(std::string(kFullSetRefusal));
    return {};
}

VisualResult<void> check(const VisualRouteDecision& decision, const RevisionContexts& contexts) {
    if (!decision.normalized_request.revision_scope) return {};
    switch (*decision.normalized_request.revision_scope) {
        case RevisionScope::SingleImage: return check_single_image(decision, contexts);
        case RevisionScope::SelectedImages: return check_selected_images(decision, contexts);
        case RevisionScope::FullSet: return check_full_set(decision, contexts);
    }
    return {};
}

}  // namespace nuvra::visual_agent::revision_scope
