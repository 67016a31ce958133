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

std::expected<ExperienceDraft, std::string> draft_from_value(const json_record::Json& value) {
    if (!value.is_object()) {
        try {
            json_record::Reader({}, false).invalid_type(json_record::json_to_node(value), "struct ExperienceDraft");
        } catch (json_record::ReadFailure& failure) {
            return std::unexpected(std::move(failure.message));
        }
    }
    return json_record::from_value<ExperienceDraft>(value);
}

json_record::Json draft_schema() {
    using json_record::Json;
    const auto text = [](int max_length) {
        return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", max_length}};
    };
    const auto nullable_text = [](int max_length) {
        return Json{{"type", Json::array({"string", "null"})}, {"maxLength", max_length}};
    };
    Json problem_summary = text(static_cast<int>(kMaxProblemSummaryChars));
    problem_summary["description"] = "去除姓名、联系方式、地址、账号、订单号和原文复现后的业务问题摘要";
    return Json{
        {"type", Json::array({"object", "null"})},
        {"additionalProperties", false},
        {"required", Json::array({"scenario", "problemSummary", "goalSummary", "methodSteps", "applicability",
                                  "platform", "industry", "category", "knowledgeCategories"})},
        {"properties",
         Json{{"scenario", text(static_cast<int>(kMaxScenarioChars))},
              {"problemSummary", std::move(problem_summary)},
              {"goalSummary", text(static_cast<int>(kMaxGoalSummaryChars))},
              {"methodSteps", Json{{"type", "array"},
                                   {"minItems", 1},
                                   {"maxItems", static_cast<int>(kMaxMethodSteps)},
                                   {"items", text(static_cast<int>(kMaxMethodStepChars))}}},
              {"applicability", text(static_cast<int>(kMaxApplicabilityChars))},
              {"platform", nullable_text(80)},
              {"industry", nullable_text(80)},
              {"category", nullable_text(120)},
              {"knowledgeCategories", Json{{"type", "array"},
                                           {"maxItems", 10},
                                           {"uniqueItems", true},
                                           {"items", Json{{"type", "string"}, {"maxLength", 64}}}}}}},
    };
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

namespace nuvra::json_record {

DecisionExperienceDraft Codec<DecisionExperienceDraft>::read(const Reader& reader, const Node& node) {
    if (node.kind != Node::Kind::Object) return std::nullopt;
    try {
        return Codec<ExperienceDraft>::read(reader, node);
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

OrderedJson Codec<DecisionExperienceDraft>::write(const DecisionExperienceDraft& draft) {
    return draft ? json_record::write(*draft) : OrderedJson(nullptr);
}

}  // namespace nuvra::json_record
