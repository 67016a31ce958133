#include "experts/visual/edit_plan.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"
#include "experts/visual/decision_helpers.hpp"
#include "experts/visual/normalized_request.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::visual_agent::edit_plan {
namespace {

using json_record::Json;

constexpr std::size_t kMaxTargets = 32;
constexpr std::size_t kMaxNewFacts = 100;

constexpr std::string_view kTargetsInvalid = "editPlan requires 1-32 distinct selected targets";
constexpr std::string_view kSeveralAnnotations =
    "多张标注区域尚不能一起执行，请由模型澄清范围；不得转成整图编辑。";
constexpr std::string_view kTargetInvalid = "editPlan target needs a nonempty instruction and at most 100 new facts";
constexpr std::string_view kSourceUnavailable = "editPlan source is unavailable in this conversation: {}";
constexpr std::string_view kUploadAmongSeveral = "当前上传图需逐图确认；不能混入历史套图返工。";
constexpr std::string_view kNoUniqueResult = "所选历史图片缺少唯一的正式结果记录，请重新确认图片；不得猜测版本。";
constexpr std::string_view kMixedTasks = "所选图片不属于同一已完成任务；请由模型澄清目标套图，不得自动选最近任务。";
constexpr std::string_view kNoRole = "selected result has no frozen role";
constexpr std::string_view kNoShot = "selected result has no frozen shot record";
constexpr std::string_view kEvidenceInvalid = "frozen parent evidence is invalid: {}";
constexpr std::string_view kFactIdNotText = "frozen shot fact ID is not a string";
constexpr std::string_view kFactNotUnique = "frozen shot fact is missing or ambiguous: {}";
constexpr std::string_view kRemovalInvalid = "removeFactIds must identify facts on selected image {}";
constexpr std::string_view kNewFactInvalid =
    "newFacts requires explicit text and a valid image citation or sourceImageKey=null for user text";

constexpr std::string_view kUploadedRole = "uploaded-image";
constexpr std::string_view kFactIdTemplate = "edit-{}-fact-{}";
constexpr std::string_view kTitleTemplate = "图片修改 {}";
constexpr std::string_view kIncrementalText = "仅执行本图明确改动，保留其余商品外观、文案和版式；明确要求删除或替换的内容除外。";
constexpr std::string_view kReplaceText = "按本图明确要求重新设计；未被删除或替换的商品事实仍须准确。";
constexpr std::string_view kRevokedLead = "本图明确撤销的旧事实，不得继续呈现：";
constexpr std::string_view kResolvedPrompt = "执行已绑定原图的逐图修改要求；不得混用不同图片的修改内容。";

VisualAgentError invalid(std::string detail) { return VisualAgentError::invalid_output(std::move(detail)); }

template <class... Args>
std::unexpected<VisualAgentError> refuse(std::string_view detail, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) return std::unexpected(invalid(std::string(detail)));
    else return std::unexpected(invalid(fmt::format(fmt::runtime(detail), std::forward<Args>(args)...)));
}

const VisualAttachmentContext* usable_image(const VisualAgentRequest& turn, std::string_view key) {
    for (const VisualAttachmentContext& attachment : turn.attachments)
        if (attachment.kind == "image" && attachment.resource_key == key &&
            text::one_of(attachment.scope, std::array<std::string_view, 3>{"current", "quoted", "history"}))
            return &attachment;
    return nullptr;
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Both without a `taskId`, or both with equal values there.
bool same_task(const Json& a, const Json& b) {
    const Json* first = member(a, "taskId");
    const Json* second = member(b, "taskId");
    if (!first || !second) return !first && !second;
    return *first == *second;
}

// The frozen facts of one chosen image: those its shot record names, in that order.
VisualResult<std::vector<VisualFactEvidence>> frozen_facts(const Json& context, const Json& result) {
    const auto role = text_member(result, "role");
    if (!role || role->empty()) return refuse(kNoRole);

    const Json* shot_plan = member(context, "shotPlan");
    const Json* shot = nullptr;
    if (shot_plan && shot_plan->is_array()) {
        const auto found = std::ranges::find_if(*shot_plan, [&](const Json& item) { return text_member(item, "role") == role; });
        if (found != shot_plan->end()) shot = &*found;
    }
    if (!shot) return refuse(kNoShot);

    const Json* ids = member(*shot, "factIds");
    if (!ids || !ids->is_array()) return std::vector<VisualFactEvidence>{};

    std::vector<VisualFactEvidence> evidence;
    if (const Json* listed = member(context, "factualEvidence")) {
        auto read = json_record::from_value<std::vector<VisualFactEvidence>>(*listed);
        if (!read) return refuse(kEvidenceInvalid, read.error());
        evidence = std::move(*read);
    }
    std::vector<VisualFactEvidence> facts;
    for (const Json& id : *ids) {
        if (!id.is_string()) return refuse(kFactIdNotText);
        const auto matching = evidence_with_id(evidence, id.get_ref<const std::string&>());
        if (matching.size() != 1) return refuse(kFactNotUnique, id.get_ref<const std::string&>());
        facts.push_back(*matching.front());
    }
    return facts;
}

struct Rewrite {
    std::vector<VisualShotPlanItem> shot_plan;
    std::vector<VisualFactEvidence> facts;
    std::vector<std::string> source_keys;
    const Json* parent = nullptr;
    bool uploaded = false;
};

}  // namespace

VisualResult<void> resolve(VisualNormalizedRequest& request, const VisualAgentRequest& turn) {
    const VisualEditPlan& plan = *request.edit_plan;
    const std::vector<VisualEditTarget> targets = plan.targets;
    std::set<std::string_view> distinct;
    for (const VisualEditTarget& target : targets) distinct.insert(target.source_image_key);
    if (targets.empty() || targets.size() > kMaxTargets || distinct.size() != targets.size()) return refuse(kTargetsInvalid);
    if (targets.size() > 1 && plan.region == EditRegion::Annotation) return refuse(kSeveralAnnotations);

    const RevisionContexts contexts = revision_contexts(turn);
    Rewrite out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const VisualEditTarget& target = targets[i];
        if (text::is_blank(target.instruction) || target.new_facts.size() > kMaxNewFacts) return refuse(kTargetInvalid);
        const VisualAttachmentContext* attachment = usable_image(turn, target.source_image_key);
        if (!attachment) return refuse(kSourceUnavailable, target.source_image_key);

        std::string role(kUploadedRole);
        std::vector<VisualFactEvidence> frozen;
        const std::vector<ContextResultImage> results = result_images_with_key(contexts, target.source_image_key);
        if (results.empty()) {
            if (attachment->scope != "quoted" && attachment->scope != "current") return refuse(kNoUniqueResult);
            if (targets.size() > 1) return refuse(kUploadAmongSeveral);
            out.uploaded = true;
        } else if (results.size() > 1) {
            return refuse(kNoUniqueResult);
        } else {
            const Json& context = *results.front().context;
            if (out.uploaded || (out.parent && !same_task(*out.parent, context))) return refuse(kMixedTasks);
            auto facts = frozen_facts(context, *results.front().image);
            if (!facts) return std::unexpected(std::move(facts.error()));
            frozen = std::move(*facts);
            role = *text_member(*results.front().image, "role");
            out.parent = &context;
        }

        const auto& removals = target.remove_fact_ids;
        const std::set<std::string_view> removal_set(removals.begin(), removals.end());
        const bool removals_valid =
            removal_set.size() == removals.size() && std::ranges::all_of(removals, [&](const std::string& id) {
                return std::ranges::find(frozen, id, &VisualFactEvidence::id) != frozen.end();
            });
        if (!removals_valid) return refuse(kRemovalInvalid, target.source_image_key);

        std::vector<std::string> revoked;
        std::vector<std::string> fact_ids;
        const auto next_id = [&] { return fmt::format(fmt::runtime(kFactIdTemplate), i, fact_ids.size()); };
        for (VisualFactEvidence& fact : frozen) {
            if (removal_set.contains(fact.id)) {
                revoked.push_back(fact.statement);
                continue;
            }
            fact.id = next_id();
            fact_ids.push_back(fact.id);
            out.facts.push_back(std::move(fact));
        }
        for (const NewImageFact& added : target.new_facts) {
            if (text::is_blank(added.statement) ||
                (added.source_image_key && !usable_image(turn, *added.source_image_key)))
                return refuse(kNewFactInvalid);
            VisualFactEvidence fact{.id = next_id(),
                                    .statement = added.statement,
                                    .source_type = added.source_image_key ? "attachment" : "user_text",
                                    .source_image_key = added.source_image_key,
                                    .required_in_image = true};
            fact_ids.push_back(fact.id);
            out.facts.push_back(std::move(fact));
        }

        const std::string_view mode_text = plan.mode == EditMode::Incremental ? kIncrementalText : kReplaceText;
        const std::string revoked_note =
            revoked.empty() ? std::string() : fmt::format("\n{}{}", kRevokedLead, fmt::join(revoked, "；"));
        out.shot_plan.push_back(VisualShotPlanItem{
            .role = std::move(role),
            .title = fmt::format(fmt::runtime(kTitleTemplate), i + 1),
            .prompt = fmt::format("{}\n{}{}", target.instruction, mode_text, revoked_note),
            .acceptance_criteria = fmt::format("{}；{}", target.instruction, mode_text),
            .fact_ids = std::move(fact_ids)});
        out.source_keys.push_back(target.source_image_key);
    }

    request.count = static_cast<std::uint8_t>(targets.size());
    request.target_resource_key = out.source_keys.front();
    request.source_image_keys = std::move(out.source_keys);
    request.shot_plan = std::move(out.shot_plan);
    request.factual_evidence = std::move(out.facts);
    request.target_task_id.reset();
    request.parent_revision_id.reset();
    if (out.parent) {
        request.target_task_id = text_member(*out.parent, "taskId");
        if (member(*out.parent, "currentRevisionId"))
            request.parent_revision_id = text_member(*out.parent, "currentRevisionId");
        else
            request.parent_revision_id = text_member(*out.parent, "taskId");
    }
    if (out.uploaded)
        request.revision_scope.reset();
    else
        request.revision_scope = targets.size() == 1 ? RevisionScope::SingleImage : RevisionScope::SelectedImages;
    request.edit_mode = plan.mode == EditMode::Incremental ? "incremental" : "replace";
    request.preserve_existing_text = plan.mode == EditMode::Incremental;
    if (plan.region == EditRegion::WholeImage)
        request.edit_scope = "whole_image";
    else
        request.edit_scope = out.uploaded ? "current_annotation" : "history_annotation";
    if (!request.size && !request.aspect_ratio && !request.resolution && out.parent)
        if (auto size = text_member(*out.parent, "size")) request.size = std::move(size);
    request.prompt = std::string(kResolvedPrompt);
    request.edit_plan_resolved = true;
    return {};
}

}  // namespace nuvra::visual_agent::edit_plan
