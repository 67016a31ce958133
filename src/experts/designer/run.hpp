#pragma once

// The paid half of a design: a stored preview becomes a design task with five steps, whose batch runs
// under a guard that lets one batch per task run in this process. A failed batch leaves a failure record
// on the task; a later run of the same preview, or recovery, resumes it.

#include <string>
#include <string_view>

#include "experts/designer/batch.hpp"
#include "experts/designer/errors.hpp"
#include "store/task_engine.hpp"
#include "store/task_plan.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::ecommerce_designer {

// Proof that this process runs the batch of one design task; the id leaves the running set with it.
class RunningPreviewGuard {
  public:
    static DesignerResult<RunningPreviewGuard> acquire(Guarded<EcommerceDesignerService::RunningSet>& running,
                                                       std::string task_id);
    RunningPreviewGuard(RunningPreviewGuard&& other) noexcept;
    RunningPreviewGuard& operator=(RunningPreviewGuard&&) = delete;
    RunningPreviewGuard(const RunningPreviewGuard&) = delete;
    ~RunningPreviewGuard();

  private:
    RunningPreviewGuard(Guarded<EcommerceDesignerService::RunningSet>& running, std::string task_id)
        : running_(&running), task_id_(std::move(task_id)) {}

    Guarded<EcommerceDesignerService::RunningSet>* running_;
    std::string task_id_;
};

NewTask create_design_task(const EcommerceDesignPreview& preview, std::string_view conversation_id);

// Whether a stored task is the design task of `preview`: its expert and its five design steps.
bool is_design_task_of(const TaskPlan& plan, std::string_view task_id, std::string_view expert_id);
// Whether a stored task has the five design steps of `task_id`, whoever owns it.
bool has_design_steps(const TaskPlan& plan, std::string_view task_id);

// Whether a failed design may succeed when tried again: offline, or a transient HTTP status, of the cloud
// or the canvas.
bool is_retryable(const EcommerceDesignerError& error);
// The audit row's error code for a failed design.
ToolErrorCode tool_error_code(const EcommerceDesignerError& error);

// Runs the stored preview `preview_id`: checks it, creates or adopts its task and runs the batch.
DesignerResult<EcommerceDesignReport> run_design(EcommerceDesignerService& service, std::string_view preview_id,
                                                 std::string_view conversation_id, const DesignServices& services);

// The tool contract "nuvra.ecommerce_design", under which a paid design run passes the tool access gate.
inline constexpr std::string_view kDesignToolId = "nuvra.ecommerce_design";
inline constexpr std::string_view kDesignToolVersion = tool_registry::kBuiltinToolVersion;

// A new definition on every call; start-up registers it among the built-ins.
ToolDefinition ecommerce_design_definition();

}  // namespace nuvra::ecommerce_designer
