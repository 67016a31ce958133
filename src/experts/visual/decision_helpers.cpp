#include "experts/visual/decision_helpers.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace nuvra::visual_agent {

using json_record::Json;

namespace {

constexpr std::array<std::string_view, 4> kVisualSkillIds{"nuvra.visual.video", "nuvra.visual.poster",
                                                          "nuvra.visual.product_image",
                                                          "nuvra.visual.description_images"};

const Json* array_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

bool text_member_is(const Json& object, std::string_view key, std::string_view expected) {
    return json_record::string_member(object, key) == expected;
}

bool has_image_with_key(const Json& context, std::string_view list, std::string_view key) {
    const Json* images = array_member(context, list);
    return images && std::ranges::any_of(*images, [&](const Json& image) {
               return text_member_is(image, "canonicalResourceKey", key);
           });
}

}  // namespace

std::optional<Json> visual_skill_summary(const Json& item) {
    const auto skill_id = json_record::string_member(item, "skillId");
    if (!skill_id || !text::one_of(*skill_id, kVisualSkillIds)) return std::nullopt;
    auto copied = [&](std::string_view key) { return item.contains(key) ? item.at(key) : Json(nullptr); };
    return Json{{"skillId", *skill_id},
                {"name", copied("name")},
                {"description", copied("description")},
                {"enabled", copied("enabled")}};
}

std::vector<std::string> unmatched_fact_ids(const std::vector<VisualShotPlanItem>& shot_plan,
                                            const std::set<std::string, std::less<>>& known_ids) {
    std::vector<std::string> unmatched;
    for (const VisualShotPlanItem& shot : shot_plan) {
        for (const std::string& id : shot.fact_ids) {
            if (known_ids.empty() || !known_ids.contains(text::trim(id))) unmatched.push_back(id);
        }
    }
    return unmatched;
}

std::vector<std::string> required_facts_without_shot(const std::vector<VisualFactEvidence>& evidence,
                                                     const std::vector<VisualShotPlanItem>& shot_plan) {
    std::vector<std::string> uncovered;
    for (const VisualFactEvidence& fact : evidence) {
        if (!fact.required_in_image) continue;
        const bool named = std::ranges::any_of(
            shot_plan, [&](const VisualShotPlanItem& shot) { return std::ranges::find(shot.fact_ids, fact.id) != shot.fact_ids.end(); });
        if (!named) uncovered.push_back(fact.id);
    }
    return uncovered;
}

std::vector<std::string> item_roles(const Json& items) {
    std::vector<std::string> roles;
    if (!items.is_array()) return roles;
    for (const Json& item : items) {
        if (auto role = json_record::string_member(item, "role")) roles.push_back(std::move(*role));
    }
    return roles;
}

const Json* find_context_by_task_id(const RevisionContexts& contexts, const std::optional<std::string>& task_id) {
    for (const Json& context : contexts) {
        const auto context_task = json_record::string_member(context, "taskId");
        if (task_id ? context_task == *task_id : !context_task) return &context;
    }
    return nullptr;
}

bool covers_resource_keys(const Json& context, const std::vector<std::string>& keys) {
    if (keys.empty()) return false;
    return std::ranges::all_of(keys, [&](const std::string& key) {
        return has_image_with_key(context, "sourceImages", key) || has_image_with_key(context, "resultImages", key);
    });
}

std::vector<const VisualFactEvidence*> evidence_with_id(const std::vector<VisualFactEvidence>& evidence,
                                                        std::string_view id) {
    std::vector<const VisualFactEvidence*> matching;
    for (const VisualFactEvidence& fact : evidence) {
        if (fact.id == id) matching.push_back(&fact);
    }
    return matching;
}

std::vector<ContextResultImage> result_images_with_key(const RevisionContexts& contexts, std::string_view key) {
    std::vector<ContextResultImage> found;
    for (const Json& context : contexts) {
        const Json* images = array_member(context, "resultImages");
        if (!images) continue;
        for (const Json& image : *images) {
            if (text_member_is(image, "canonicalResourceKey", key)) found.push_back({&context, &image});
        }
    }
    return found;
}

}  // namespace nuvra::visual_agent
