#pragma once

// Experience collection: the de-identified case that an expert's task leaves behind, its checks and its
// stable case id, and the records that the store and the collection window exchange.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

enum class ExperienceEmployeeRole : std::uint8_t { Legal, Finance, StoreManager, Copywriter, Designer };
enum class ExperienceFeedback : std::uint8_t { Accepted, Revised, Rejected };
enum class ExperienceOutcome : std::uint8_t { Success, Partial, Failed };

}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::ExperienceEmployeeRole> {
    static constexpr std::array<std::string_view, 5> names{"legal", "finance", "store_manager", "copywriter",
                                                           "designer"};
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::ExperienceFeedback> {
    static constexpr std::array<std::string_view, 3> names{"accepted", "revised", "rejected"};
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::ExperienceOutcome> {
    static constexpr std::array<std::string_view, 3> names{"success", "partial", "failed"};
};

namespace nuvra {

// The lesson of one task, written by the model without names, contacts, addresses, accounts or order
// numbers. Its compact JSON (all nine keys in this order, absent values as null) is what the store keeps.
struct ExperienceDraft {
    std::string scenario;
    std::string problem_summary;
    std::string goal_summary;
    std::vector<std::string> method_steps;
    std::string applicability;
    std::optional<std::string> platform;
    std::optional<std::string> industry;
    std::optional<std::string> category;
    std::vector<std::string> knowledge_categories;

    bool operator==(const ExperienceDraft&) const = default;

    static constexpr std::string_view record_name = "ExperienceDraft";
    static constexpr auto record_fields() {
        using json_record::field;
        using D = ExperienceDraft;
        return std::tuple{
            field("scenario", &D::scenario),
            field("problemSummary", &D::problem_summary),
            field("goalSummary", &D::goal_summary),
            field("methodSteps", &D::method_steps),
            field("applicability", &D::applicability),
            field("platform", &D::platform),
            field("industry", &D::industry),
            field("category", &D::category),
            field("knowledgeCategories", &D::knowledge_categories, json_record::default_value),
        };
    }
};

// An experience draft as a routing decision carries it: a value that does not read as a draft (a text, a
// number, an object that lacks a required key or holds a wrong type) leaves it absent instead of failing
// the decision; null is absent too. Lengths are not checked. Behaves as std::optional<ExperienceDraft>.
struct DecisionExperienceDraft : std::optional<ExperienceDraft> {
    using std::optional<ExperienceDraft>::optional;
    using std::optional<ExperienceDraft>::operator=;

    bool operator==(const DecisionExperienceDraft& other) const {
        const std::optional<ExperienceDraft>& mine = *this;
        const std::optional<ExperienceDraft>& theirs = other;
        return mine == theirs;
    }
};

// The staging request of the page.
struct StageExperienceCandidate {
    std::string task_id;
    std::string user_id;
    std::string expert_id;
    ExperienceEmployeeRole employee_role = ExperienceEmployeeRole::Legal;
    ExperienceDraft draft;

    bool operator==(const StageExperienceCandidate&) const = default;

    static constexpr std::string_view record_name = "StageExperienceCandidate";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = StageExperienceCandidate;
        return std::tuple{field("taskId", &S::task_id), field("userId", &S::user_id),
                          field("expertId", &S::expert_id), field("employeeRole", &S::employee_role),
                          field("draft", &S::draft)};
    }
};

// The candidate a feedback or metric was recorded for; `uploaded` tells the caller to push it at once.
struct StoredExperienceFeedback {
    std::string source_case_id;
    bool uploaded = false;
    bool operator==(const StoredExperienceFeedback&) const = default;
};

struct StoredExperienceMetric {
    std::string source_case_id;
    bool uploaded = false;
    bool operator==(const StoredExperienceMetric&) const = default;
};

// One media file waiting for sanitising and upload.
struct PendingLocalMedia {
    std::string source_case_id;
    std::string source_path;
    std::string kind;
    bool operator==(const PendingLocalMedia&) const = default;
};

// An uploaded case's metrics changed since: objects with the keys "name", "bucket" and "period_days".
struct PendingMetricSync {
    std::string source_case_id;
    std::vector<json_record::Json> metrics;
    bool operator==(const PendingMetricSync&) const = default;
};

// An uploaded case's feedback changed since; `feedback` is the stored text.
struct PendingFeedbackSync {
    std::string source_case_id;
    std::string feedback;
    std::optional<std::string> revision_summary;
    bool operator==(const PendingFeedbackSync&) const = default;
};

namespace experience {

// Character limits of a draft (Unicode scalar values, nothing trimmed).
inline constexpr std::size_t kMaxScenarioChars = 160;
inline constexpr std::size_t kMaxProblemSummaryChars = 1200;
inline constexpr std::size_t kMaxGoalSummaryChars = 600;
inline constexpr std::size_t kMaxApplicabilityChars = 800;
inline constexpr std::size_t kMaxMethodSteps = 20;
inline constexpr std::size_t kMaxMethodStepChars = 300;

// InvalidTask "experience {} must contain 1 to {} characters" for the first text out of its range
// (scenario, problemSummary, goalSummary, applicability, then each "methodSteps item"), or
// "experience methodSteps must contain 1 to 20 items". The platform, industry, category and
// knowledge categories are not checked.
StoreResult<void> validate_draft(const ExperienceDraft& draft);

// Compact JSON with the nine keys in declaration order; never fails.
std::string draft_json(const ExperienceDraft& draft);
// Reads a draft from JSON text: an object only (the array form other records take is refused), a
// repeated key refused, unknown keys skipped, the optional texts and the knowledge categories may be
// missing.
std::expected<ExperienceDraft, std::string> draft_from_json(std::string_view text);

// Reads a draft from a parsed JSON value by the same rules.
std::expected<ExperienceDraft, std::string> draft_from_value(const json_record::Json& value);

// The JSON Schema of an optional draft (an object with exactly the nine keys, or null), as the tool
// schemas that carry a draft embed it. A new value on every call.
json_record::Json draft_schema();

// The case's stable id: lower-case hex SHA-256 over the domain tag, NUL, task id, NUL, role, NUL and
// the draft JSON bytes.
std::string source_case_id(std::string_view task_id, ExperienceEmployeeRole role, std::string_view draft_json);

}  // namespace experience
}  // namespace nuvra

template <>
struct nuvra::json_record::Codec<nuvra::DecisionExperienceDraft> {
    static nuvra::DecisionExperienceDraft read(const Reader& reader, const Node& node);
    static OrderedJson write(const nuvra::DecisionExperienceDraft& draft);
};
