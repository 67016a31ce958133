#pragma once

// Small readings that the visual router, its contract and the edit-plan resolution share. Each is a pure
// function of its inputs. In the JSON members read here, a member that is missing or of another kind than
// the one named counts as not there.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "experts/visual/normalized_request.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::visual_agent {

// The summary of an installed visual skill for the model: {description, enabled, name, skillId}, the
// first three copied (null when missing). Nothing for an item whose `skillId` is not one of the four
// visual skills.
std::optional<json_record::Json> visual_skill_summary(const json_record::Json& item);

// The shot plan's fact ids, in order and untrimmed, whose trimmed text is not among `known_ids` (all of
// them when `known_ids` is empty).
std::vector<std::string> unmatched_fact_ids(const std::vector<VisualShotPlanItem>& shot_plan,
                                            const std::set<std::string, std::less<>>& known_ids);

// The ids of required facts, in evidence order, that no shot names (exact comparison).
std::vector<std::string> required_facts_without_shot(const std::vector<VisualFactEvidence>& evidence,
                                                     const std::vector<VisualShotPlanItem>& shot_plan);

// The text `role` of each object of an array, in order; other elements are skipped.
std::vector<std::string> item_roles(const json_record::Json& items);

// The first context whose `taskId` is a text equal to `task_id`; without an id, the first context without
// a text `taskId`.
const json_record::Json* find_context_by_task_id(const RevisionContexts& contexts,
                                                 const std::optional<std::string>& task_id);

// Whether each key is the `canonicalResourceKey` of an entry of the context's `sourceImages` or, failing
// that, of its `resultImages`. No keys: false.
bool covers_resource_keys(const json_record::Json& context, const std::vector<std::string>& keys);

// The facts whose `id` is `id`, in list order.
std::vector<const VisualFactEvidence*> evidence_with_id(const std::vector<VisualFactEvidence>& evidence,
                                                        std::string_view id);

// A result image of a completed task.
struct ContextResultImage {
    const json_record::Json* context;
    const json_record::Json* image;
};

// Every `resultImages` entry whose `canonicalResourceKey` is `key`, context by context, with its context.
std::vector<ContextResultImage> result_images_with_key(const RevisionContexts& contexts, std::string_view key);

}  // namespace nuvra::visual_agent
