#include "experts/designer/recovery.hpp"

#include "common/json_record.hpp"
#include "experts/designer/run.hpp"
#include "ipc/claim_fence.hpp"

namespace nuvra::ecommerce_designer {

namespace {

constexpr std::string_view kNoCheckpoint = "design task has no recoverable execution checkpoint";
constexpr std::string_view kNotDirectImage = "design task checkpoint is not a current direct image task";
constexpr std::string_view kRetiredExecutor = "old Canvas/PPT ecommerce executor is retired";

bool is_designer_skill(const std::optional<std::string>& skill) {
    return skill && (*skill == "nuvra.visual.poster" || *skill == "nuvra.visual.product_image" ||
                     *skill == "nuvra.visual.description_images");
}

}  // namespace

DesignTaskStatus task_status(const StoredTask& task) {
    DesignTaskStatus status{task.id, task.status, task.progress, task.current_step_id, nullptr};
    if (task.checkpoint_json) {
        if (auto parsed = json_record::parse_external(*task.checkpoint_json)) status.checkpoint = std::move(*parsed);
    }
    return status;
}

StoreResult<void> cancel_design_task(const TaskStore& store, std::string_view task_id) {
    // Only a design task is moved: another component's task id answers as unknown here.
    auto plan = task_engine::task_plan(store, task_id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!has_design_steps(*plan, task_id))
        return std::unexpected(TaskStoreError::not_found("task", std::string(task_id)));
    // A finished task is left as it is.
    auto cancelled = task_engine::cancel_task_unless_finished(store, task_id, R"({"reason":"user_cancel"})");
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    return {};
}

DesignerResult<EcommerceDesignReport> recover_task(EcommerceDesignerService& service, std::string_view task_id,
                                                   const DesignServices& services) {
    auto guard = RunningPreviewGuard::acquire(service.running, std::string(task_id));
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto task = task_engine::task(services.store, task_id);
    if (!task) return std::unexpected(EcommerceDesignerError::store(std::move(task.error())));
    auto stored = json_record::parse_external(task->checkpoint_json.value_or(""));
    if (!stored) return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kNoCheckpoint)));
    const json_record::Json& checkpoint = *stored;
    const auto member = checkpoint.is_object() ? checkpoint.find("descriptionPreview") : checkpoint.end();
    if (!checkpoint.is_object() || member == checkpoint.end())
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kNotDirectImage)));
    auto preview = json_record::from_value<EcommerceDesignPreview>(*member);
    // A preview naming another task would run, and fail, that task.
    if (!preview || preview->task_id != task_id)
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kNotDirectImage)));
    if (!is_designer_skill(preview->input.skill_id))
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kRetiredExecutor)));
    // Like the run's, the recovered batch is the program's once it begins.
    const ipc::ProgramRunScope program_run;
    return execute_direct_image_batch(*preview, services);
}

}  // namespace nuvra::ecommerce_designer
