#include "experts/visual/validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "experts/visual/decision_helpers.hpp"
#include "experts/visual/revision_scope.hpp"

namespace nuvra::visual_agent {
namespace {

using json_record::Json;
using Route = VisualRoute;
using Decision = VisualRouteDecision;
using Request = VisualNormalizedRequest;
using Check = VisualResult<void>;

constexpr double kConfidenceFloor = 0.55;
constexpr std::size_t kSourceLimit = 3;
constexpr std::size_t kSelectedSourceLimit = 32;
constexpr std::size_t kDefaultSetSize = 5;
constexpr std::string_view kDescriptionAspectRatio = "9:16";

constexpr std::string_view kProductImageSkill = "nuvra.visual.product_image";
constexpr std::string_view kPosterSkill = "nuvra.visual.poster";
constexpr std::string_view kDescriptionImagesSkill = "nuvra.visual.description_images";
constexpr std::string_view kVideoSkill = "nuvra.visual.video";

constexpr std::string_view kImageEdit = "image_edit";
constexpr std::string_view kMainImage = "main_image";
constexpr std::string_view kSourceImagesMissing = "source_images";

constexpr std::string_view kDefaultQuestion = "我还不能确定需要执行的具体成品形式，请补充用途和交付要求。";
constexpr std::string_view kSourceQuestion = "这个任务需要保持商品一致，请先添加商品图片。";
constexpr std::string_view kCapabilityQuestion = "当前云端暂时没有可用的{}能力，请稍后再试。";

constexpr std::string_view kEditTargetRefusal =
    "image_edit requires an explicit edit mode, target task/image and parent revision; incremental edits must "
    "preserve existing text";
constexpr std::string_view kSetTypeRefusal =
    "setType is only valid for product main or detail images; image_edit must return setType=null; preserve the "
    "selected operation, source, revisionScope, count and shotPlan, and return the complete JSON";

// The texts and the fixed roles of a product image set: main images or description images.
struct SetContract {
    std::string_view set_type_missing;
    std::string_view custom_without_count;
    std::string_view items_invalid;
    std::string_view standard_roles_broken;
    std::array<std::string_view, 5> standard_roles;
};

constexpr SetContract kMainImageSet{
    "ready main_image requires setType",
    "custom main image set requires an explicit count",
    "main_image requires one distinct valid shotPlan item per output",
    "standard_full main image set requires the ordered five-role contract",
    {"promotion", "selling-point", "detail", "scene", "white-background"}};

constexpr SetContract kDescriptionSet{
    "ready description_images requires setType",
    "custom detail image set requires an explicit count",
    "description_images requires one distinct valid shotPlan item per output",
    "standard_full description set requires the ordered five-role contract",
    {"hero", "comparison", "craft-detail", "scene", "spec-service"}};

Check refuse(std::string_view detail) { return std::unexpected(VisualAgentError::invalid_output(std::string(detail))); }

bool is_production(Route route) {
    return route == Route::DirectImage || route == Route::DescriptionImages || route == Route::DirectVideo;
}

bool is_image_edit(const Request& request) { return request.operation == kImageEdit; }

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
}

bool image_attachment_with_key(const VisualAgentRequest& request, std::string_view key,
                               std::initializer_list<std::string_view> scopes = {}) {
    return std::ranges::any_of(request.attachments, [&](const VisualAttachmentContext& attachment) {
        return attachment.kind == "image" && attachment.resource_key == key &&
               (scopes.size() == 0 || text::one_of(attachment.scope, scopes));
    });
}

// 1: an installed visual skill, on its own production route, enabled for this employee.
Check check_visual_skill(const Decision& d, const VisualAgentRequest& request) {
    const auto& skill = d.normalized_request.visual_skill_id;
    if (!skill) return {};
    bool on_its_route = false;
    if (*skill == kProductImageSkill || *skill == kPosterSkill) {
        on_its_route = d.route == Route::DirectImage;
    } else if (*skill == kDescriptionImagesSkill) {
        on_its_route = d.route == Route::DescriptionImages ||
                       (d.route == Route::DirectImage && is_image_edit(d.normalized_request));
    } else if (*skill == kVideoSkill) {
        on_its_route = d.route == Route::DirectVideo;
    } else {
        return refuse("visualSkillId is not an installed visual skill");
    }
    if (!on_its_route) return refuse("visualSkillId does not match its production route");

    bool enabled = false;
    if (request.capabilities.is_object()) {
        const auto skills = request.capabilities.find("visualSkills");
        if (skills != request.capabilities.end() && skills->is_array()) {
            enabled = std::ranges::any_of(*skills, [&](const Json& entry) {
                if (json_record::string_member(entry, "skillId") != *skill) return false;
                const auto flag = entry.find("enabled");
                return flag != entry.end() && flag->is_boolean() && flag->get<bool>();
            });
        }
    }
    if (!enabled) return refuse("selected visual skill is not enabled for this employee");
    return {};
}

// 2 to 9: inventory, pending work, sources and evidence.
Check check_sources_and_pending_work(const Decision& d, const VisualAgentRequest& request) {
    const Request& n = d.normalized_request;
    if (n.delete_no_matches && !request.file_inventory_complete)
        return refuse("deleteNoMatches requires a complete file inventory");
    if (!request.pending_task && d.pending_action != PendingAction::None)
        return refuse("pendingAction requires an existing pending task");

    const std::size_t limit =
        n.revision_scope == RevisionScope::SelectedImages && is_image_edit(n) ? kSelectedSourceLimit : kSourceLimit;
    const std::set<std::string_view> distinct(n.source_image_keys.begin(), n.source_image_keys.end());
    if (distinct.size() != n.source_image_keys.size() || n.source_image_keys.size() > limit)
        return refuse(text::fill("sourceImageKeys must contain at most {} distinct image resources", limit));

    if (!n.source_image_keys.empty()) {
        if (!is_production(d.route) && !(d.route == Route::Chat && d.needs_vision))
            return refuse("sourceImageKeys require a vision chat or image/video production route");
        for (const std::string& key : n.source_image_keys) {
            if (!image_attachment_with_key(request, key))
                return refuse("sourceImageKeys must reference image resources from available_files");
        }
    }

    std::set<std::string_view> fact_ids;
    for (const VisualFactEvidence& fact : n.factual_evidence) {
        const bool user_text = fact.source_type == "user_text" && !fact.source_image_key;
        const bool attachment = fact.source_type == "attachment" && fact.source_image_key &&
                                !text::is_blank(*fact.source_image_key) &&
                                (n.edit_plan_resolved || contains(n.source_image_keys, *fact.source_image_key));
        if (!fact_ids.insert(text::trim(fact.id)).second || text::is_blank(fact.id) || text::is_blank(fact.statement) ||
            !(user_text || attachment))
            return refuse("factualEvidence must contain distinct evidence IDs with valid structured provenance");
    }

    if (request.pending_task && is_production(d.route) && d.pending_action == PendingAction::None)
        return refuse("a production route must explicitly continue or replace the pending task");
    if (d.route == Route::WebSearch && d.pending_action != PendingAction::None)
        return refuse("search and Office routes cannot mutate a pending production task");
    if (d.pending_action == PendingAction::Cancel && d.route != Route::Chat)
        return refuse("cancelling a pending task must return a chat acknowledgement");
    return {};
}

// 10 and 11: the confidence clamped, the texts trimmed, the prompt defaulted to the user's.
Check normalise_values(Decision& d, const VisualAgentRequest& request) {
    if (!std::isfinite(d.confidence)) return refuse("confidence is not finite");
    d.confidence = std::clamp(d.confidence, 0.0, 1.0);
    Request& n = d.normalized_request;
    for (auto* value : {&d.reply, &d.question, &d.search_query, &n.document_title, &n.prompt, &n.video_url,
                        &n.source_video_name})
        *value = normalized_optional_text(std::move(*value));
    if (!n.prompt) n.prompt = std::string(text::trim(request.prompt));
    return {};
}

// 12 and 13: a ready image edit names its scope, mode, target and version; nothing else carries them.
Check check_edit_fields(const Decision& d, const VisualAgentRequest& request) {
    const Request& n = d.normalized_request;
    if (!is_image_edit(n)) {
        if (n.edit_scope || n.edit_mode || n.target_task_id || n.target_resource_key || n.parent_revision_id ||
            n.preserve_existing_text)
            return refuse("edit fields are only valid for image_edit");
        return {};
    }
    if (!d.ready) return {};

    const std::string_view scope = n.edit_scope ? std::string_view(*n.edit_scope) : std::string_view();
    if (!n.edit_scope || !text::one_of(scope, std::array<std::string_view, 3>{"whole_image", "current_annotation",
                                                                              "history_annotation"}))
        return refuse("image_edit requires explicit editScope; unresolved_region must clarify before execution");

    bool relaxed = false;
    if (scope == "current_annotation") {
        const bool one_upload = n.source_image_keys.size() == 1 && n.target_resource_key == n.source_image_keys.front() &&
                                image_attachment_with_key(request, n.source_image_keys.front(), {"current", "quoted"}) &&
                                n.count == 1 && !n.revision_scope && !n.target_task_id && !n.parent_revision_id;
        if (!one_upload)
            return refuse("current_annotation requires one current uploaded target, count=1, revisionScope=null and no "
                          "historical task/version IDs");
        relaxed = true;
    } else {
        relaxed = n.edit_plan_resolved && !n.target_task_id && !n.revision_scope;  // an uploaded image's plan
    }

    const bool mode_known = n.edit_mode == "incremental" || n.edit_mode == "replace";
    const bool target_named = non_empty(n.target_resource_key) &&
                              (relaxed || (non_empty(n.target_task_id) && non_empty(n.parent_revision_id)));
    const bool text_kept = n.edit_mode != "incremental" || n.preserve_existing_text == true;
    if (!mode_known || !target_named || !text_kept) return refuse(kEditTargetRefusal);
    return {};
}

bool operation_fits_route(Route route, const std::optional<std::string>& operation) {
    switch (route) {
        case Route::Chat:
        case Route::WebSearch: return !operation;
        case Route::ShortVideoCapture: return operation == "short_video_capture";
        case Route::VideoReverse: return operation == "video_reverse";
        case Route::FileDelete: return operation == "file_delete";
        case Route::DirectImage: return operation == kMainImage || operation == "image_generate" || operation == kImageEdit;
        case Route::DescriptionImages: return operation == "detail_images";
        case Route::DirectVideo: return operation == "video_generate";
        case Route::OfficeDocument: return false;
    }
    return false;
}

// 14 to 17: route and operation, the video fields, Office work and deletion.
Check check_route_fields(Decision& d) {
    Request& n = d.normalized_request;
    if (!operation_fits_route(d.route, n.operation)) return refuse("route and normalizedRequest.operation are inconsistent");
    if (d.route == Route::DescriptionImages && !n.aspect_ratio && !n.size)
        n.aspect_ratio = std::string(kDescriptionAspectRatio);

    const bool unmutated = d.pending_action == PendingAction::None && !d.search_query;
    if (d.route == Route::ShortVideoCapture) {
        if (!n.video_url || !unmutated) return refuse("short_video_capture requires only videoUrl and no pending action");
    } else if (n.video_url) {
        return refuse("videoUrl requires the short_video_capture route");
    }
    if (d.route == Route::VideoReverse) {
        if (!n.source_video_name || !unmutated) return refuse("video_reverse requires sourceVideoName and no pending action");
    } else if (n.source_video_name) {
        return refuse("sourceVideoName requires the video_reverse route");
    }

    if (!n.office_formats.empty() || n.document_title)
        return refuse("文档、Word、Excel、PowerPoint 和 PDF 文件任务必须提交给文档处理专家；美工专家不执行 Office 文件任务");

    const int delete_fields = int{n.delete_no_matches} + int{!n.delete_target_keys.empty()} + int{n.needs_file_inventory};
    if (d.route == Route::FileDelete) {
        if (delete_fields != 1 || !unmutated)
            return refuse("file_delete requires inventory or exact resource keys and no pending action");
    } else if (delete_fields != 0) {
        return refuse("delete target fields require the file_delete route");
    }
    return {};
}

// ["a", "b"]: each id quoted as a debug view shows a text.
std::string quoted_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        text::append_debug_quoted(out, ids[i]);
    }
    return out + "]";
}

// 19: every shot names declared facts, once each, and every required fact is shown by some shot.
Check check_shot_facts(const Request& n) {
    std::set<std::string, std::less<>> known;
    for (const VisualFactEvidence& fact : n.factual_evidence) known.emplace(text::trim(fact.id));
    const std::vector<std::string> unknown = unmatched_fact_ids(n.shot_plan, known);
    const std::vector<std::string> uncovered = required_facts_without_shot(n.factual_evidence, n.shot_plan);
    const bool items_valid = std::ranges::all_of(n.shot_plan, [&](const VisualShotPlanItem& shot) {
        std::set<std::string_view> seen;
        return std::ranges::all_of(shot.fact_ids, [&](const std::string& id) {
            const std::string_view trimmed = text::trim(id);
            return seen.insert(trimmed).second && known.contains(trimmed);
        });
    });
    if (unknown.empty() && uncovered.empty() && items_valid) return {};
    return refuse(text::fill("shotPlan factIds must reference declared evidence and cover every required image fact; "
                             "unknown={}; uncovered={}; duplicate references valid={}",
                             quoted_list(unknown), quoted_list(uncovered), items_valid));
}

template <class Member>
bool distinct_trimmed(const std::vector<VisualShotPlanItem>& shots, Member member) {
    std::set<std::string_view> seen;
    return std::ranges::all_of(shots, [&](const VisualShotPlanItem& shot) { return seen.insert(text::trim(shot.*member)).second; });
}

bool all_items_valid(const std::vector<VisualShotPlanItem>& shots) {
    return std::ranges::all_of(shots, [](const VisualShotPlanItem& shot) {
        return !text::is_blank(shot.role) && !text::is_blank(shot.title) && !text::is_blank(shot.prompt) &&
               !text::is_blank(shot.acceptance_criteria);
    });
}

Check check_product_set(const Request& n, const SetContract& contract) {
    if (!n.set_type) return refuse(contract.set_type_missing);
    if (*n.set_type == ImageSetType::Custom && !n.count) return refuse(contract.custom_without_count);
    const std::size_t expected = n.count ? std::size_t{*n.count} : kDefaultSetSize;
    if (!distinct_trimmed(n.shot_plan, &VisualShotPlanItem::role) ||
        !distinct_trimmed(n.shot_plan, &VisualShotPlanItem::prompt) || n.shot_plan.size() != expected ||
        !all_items_valid(n.shot_plan))
        return refuse(contract.items_invalid);
    if (*n.set_type == ImageSetType::StandardFull) {
        const bool ordered = n.shot_plan.size() == contract.standard_roles.size() &&
                             std::ranges::equal(n.shot_plan, contract.standard_roles, {},
                                                [](const VisualShotPlanItem& shot) { return text::trim(shot.role); });
        if (!ordered) return refuse(contract.standard_roles_broken);
    }
    return {};
}

// 21: product sets and multi-image work carry one valid shot item per output; a set type only where a
// product set is made.
Check check_set_type_and_shot_plan(const Decision& d) {
    const Request& n = d.normalized_request;
    const bool main_image = n.operation == kMainImage;
    if (d.ready && d.route == Route::DirectImage && main_image) return check_product_set(n, kMainImageSet);
    if (d.ready && d.route == Route::DescriptionImages) return check_product_set(n, kDescriptionSet);
    if (d.ready && d.route == Route::DirectImage) {
        if (n.count && *n.count >= 2) {
            const bool one_per_output = distinct_trimmed(n.shot_plan, &VisualShotPlanItem::role) &&
                                        n.shot_plan.size() == std::size_t{*n.count} &&
                                        (is_image_edit(n) || distinct_trimmed(n.shot_plan, &VisualShotPlanItem::prompt)) &&
                                        all_items_valid(n.shot_plan);
            if (!one_per_output) return refuse("multi-image direct_image requires one distinct valid shotPlan item per output");
        }
        if (n.set_type) return refuse(kSetTypeRefusal);
        return {};
    }
    if (!d.ready && d.route == Route::DescriptionImages) return {};
    if (!n.shot_plan.empty()) return refuse("shotPlan is only valid for multi-image production routes");
    if (!main_image && n.set_type) return refuse(kSetTypeRefusal);
    return {};
}

// 22 to 25: what cannot run yet becomes a question instead of a refusal.
Check settle_readiness(Decision& d, const VisualAgentRequest& request) {
    Request& n = d.normalized_request;
    if (is_image_edit(n) && n.source_image_keys.empty()) {
        if (d.ready) return refuse("source-required image production must select sourceImageKeys");
        if (!contains(d.missing_required, kSourceImagesMissing)) d.missing_required.emplace_back(kSourceImagesMissing);
        if (!non_empty(d.question)) d.question = std::string(kSourceQuestion);
    }

    if (is_production(d.route) || d.route == Route::VideoReverse) {
        const std::string capability = n.operation == kMainImage ? "image_generate" : n.operation.value_or("");
        if (!capability_available(request.capabilities, capability)) {
            d.ready = false;
            d.question = text::fill(kCapabilityQuestion, capability);
        }
    }

    if (d.route != Route::Chat) {
        if (d.route == Route::WebSearch) {
            if (!non_empty(d.search_query)) return refuse("web_search route requires searchQuery");
        } else if (!d.ready && !non_empty(d.question)) {
            return refuse("an unready production route requires question");
        }
        if (d.confidence < kConfidenceFloor) {
            d.ready = false;
            if (!d.question) d.question = std::string(kDefaultQuestion);
        }
        return {};
    }

    d.ready = false;
    if (!d.needs_vision) {
        if (!non_empty(d.reply)) return refuse("non-vision chat route requires reply");
    } else if (request.source_count == 0 && n.source_image_keys.empty()) {
        return refuse("vision chat requires a current/quoted image or model-selected sourceImageKeys");
    }
    return {};
}

}  // namespace

VisualResult<void> validate_decision(VisualRouteDecision& decision, const VisualAgentRequest& request) {
    if (auto checked = check_visual_skill(decision, request); !checked) return checked;
    if (auto checked = check_sources_and_pending_work(decision, request); !checked) return checked;
    if (auto checked = normalise_values(decision, request); !checked) return checked;
    if (auto checked = check_edit_fields(decision, request); !checked) return checked;
    if (auto checked = check_route_fields(decision); !checked) return checked;
    if (decision.normalized_request.count == 0) decision.normalized_request.count = 1;
    if (auto checked = check_shot_facts(decision.normalized_request); !checked) return checked;
    if (auto checked = revision_scope::check(decision, revision_contexts(request)); !checked) return checked;
    if (auto checked = check_set_type_and_shot_plan(decision); !checked) return checked;
    return settle_readiness(decision, request);
}

}  // namespace nuvra::visual_agent
