#include "experience/experience.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace nuvra::experience {
namespace {

// Owned by this program; changing it changes every case id.
constexpr std::string_view kCaseIdDomain = "nuvra-experience-v1";
static_assert(kCaseIdDomain.size() == 19);

StoreResult<void> check_chars(std::string_view value, std::string_view key, std::size_t max_chars) {
    const std::size_t chars = text::count_chars(value);
    if (chars < 1 || chars > max_chars)
        return std::unexpected(TaskStoreError::invalid_task(
            text::fill("experience {} must contain 1 to {} characters", key, max_chars)));
    return {};
}

}  // namespace

StoreResult<void> validate_draft(const ExperienceDraft& draft) {
    if (auto ok = check_chars(draft.scenario, "scenario", kMaxScenarioChars); !ok) return ok;
    if (auto ok = check_chars(draft.problem_summary, "problemSummary", kMaxProblemSummaryChars); !ok) return ok;
    if (auto ok = check_chars(draft.goal_summary, "goalSummary", kMaxGoalSummaryChars); !ok) return ok;
    if (auto ok = check_chars(draft.applicability, "applicability", kMaxApplicabilityChars); !ok) return ok;
    if (draft.method_steps.empty() || draft.method_steps.size() > kMaxMethodSteps)
        return std::unexpected(TaskStoreError::invalid_task(
            text::fill("experience methodSteps must contain 1 to {} items", kMaxMethodSteps)));
    for (const std::string& step : draft.method_steps) {
        if (auto ok = check_chars(step, "methodSteps item", kMaxMethodStepChars); !ok) return ok;
    }
    return {};
}

std::string draft_json(const ExperienceDraft& draft) { return json_record::to_text(draft); }

std::expected<ExperienceDraft, std::string> draft_from_json(std::string_view text) {
    auto node = json_record::parse_node(text);
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->kind != json_record::Node::Kind::Object) {
        try {
            json_record::Reader(text, true).invalid_type(*node, "struct ExperienceDraft");
        } catch (json_record::ReadFailure& failure) {
            return std::unexpected(std::move(failure.message));
        }
    }
    return json_record::from_text<ExperienceDraft>(text);
}

std::string source_case_id(std::string_view task_id, ExperienceEmployeeRole role, std::string_view draft_json) {
    std::string material;
    material.reserve(kCaseIdDomain.size() + task_id.size() + draft_json.size() + 32);
    material.append(kCaseIdDomain).push_back('\0');
    material.append(task_id).push_back('\0');
    material.append(json_record::enum_name(role)).push_back('\0');
    material.append(draft_json);
    return crypto::sha256_hex(material);
}

}  // namespace nuvra::experience
