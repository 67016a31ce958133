#pragma once

// Legal document tasks: a task of the store whose steps follow the fixed phase plan of its action, with
// step titles for the legal expert or, in the "finance" profile, for the finance expert. The plan is
// constant; everything else lives in the task's rows.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/task_engine.hpp"

namespace nuvra {

enum class LegalAction : std::uint8_t {
    Consult,
    Clarify,
    Create,
    Redraft,
    Modify,
    Retrieve,
    Read,
    Extract,
    Summarize,
    Export,
    Delete,
};

// One entry of a plan: its phase and its title in the legal profile.
struct LegalPhase {
    std::string_view phase;
    std::string_view title;
};

// One step as the page sees it.
struct LegalTaskStepStatus {
    std::string phase;
    std::string title;
    std::string status;  // as stored

    bool operator==(const LegalTaskStepStatus&) const = default;
    static constexpr std::string_view record_name = "LegalTaskStepStatus";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = LegalTaskStepStatus;
        return std::tuple{field("phase", &S::phase), field("title", &S::title), field("status", &S::status)};
    }
};

// The view of a legal document task that every legal task command answers with.
struct LegalTaskSnapshot {
    std::string task_id;
    std::string action;
    std::string status;
    std::uint8_t progress = 0;
    std::string current_phase;
    std::vector<LegalTaskStepStatus> steps;
    // The program stopped while the task ran, which failed it when the program started again.
    bool stopped_with_program = false;

    bool operator==(const LegalTaskSnapshot&) const = default;
    static constexpr std::string_view record_name = "LegalTaskSnapshot";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = LegalTaskSnapshot;
        return std::tuple{field("taskId", &S::task_id),
                          field("action", &S::action),
                          field("status", &S::status),
                          field("progress", &S::progress),
                          field("currentPhase", &S::current_phase),
                          field("steps", &S::steps),
                          field("stoppedWithProgram", &S::stopped_with_program)};
    }
};

namespace legal_document_task {

inline constexpr std::int64_t kTaskTimeoutMs = 1'200'000;

// The action whose name is exactly `name`; InvalidTask "unsupported legal action: {}" otherwise.
StoreResult<LegalAction> parse_action(std::string_view name);
std::string_view action_name(LegalAction action);
// The action's phases in order, "classify" first.
std::span<const LegalPhase> plan(LegalAction action);

// "{task id}-{phase}".
std::string step_id(std::string_view task_id, std::string_view phase);

// The phase's finance title when `profile` is exactly "finance" and the phase has one; `default_title`
// otherwise.
std::string professional_step_title(std::string_view profile, std::string_view phase, std::string_view default_title);

// The task the store creates: the plan's steps with their ids and the profile's titles, 20 minutes, one
// attempt, no back-off.
NewTask create_for_profile(std::string_view task_id, std::string_view conversation_id, std::string_view expert_id,
                           std::string_view title, LegalAction action, std::string_view profile);

// The action recorded in the task's checkpoint.
StoreResult<LegalAction> checkpoint_action(const TaskStore& store, std::string_view task_id);

// The stored status of the phase's step; NotFound "legal task step" when the task has no such step.
StoreResult<TaskStatus> stored_step_status(const TaskStore& store, std::string_view task_id, std::string_view phase);

// Every phase before `position` completed; otherwise InvalidTask naming the first that is not.
StoreResult<void> ensure_prior_steps_completed(const TaskStore& store, std::string_view task_id, LegalAction action,
                                               std::size_t position);

// The task's view: its row, its action and its steps in plan order.
StoreResult<LegalTaskSnapshot> snapshot(const TaskStore& store, std::string_view task_id);

}  // namespace legal_document_task
}  // namespace nuvra
