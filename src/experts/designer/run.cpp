#include "experts/designer/run.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "experts/designer/prompts.hpp"
#include "experts/designer/restore.hpp"
#include "ipc/claim_fence.hpp"

namespace nuvra::ecommerce_designer {

namespace {

bool transient_status(std::uint16_t status) {
    return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

// Marks the task failed with the failure record, unless it was cancelled; errors of these writes are dropped.
void record_failure(const TaskStore& store, std::string_view task_id, const EcommerceDesignerError& error) {
    auto task = task_engine::task(store, task_id);
    if (!task || task->status == TaskStatus::Cancelled) return;
    const std::string record =
        json_record::dump(json_record::Json{{"error", error.display()}, {"retryable", is_retryable(error)}});
    if (task->current_step_id) (void)task_engine::transition_step(store, task_id, *task->current_step_id, TaskStatus::Failed, record);
    (void)task_engine::transition_task(store, task_id, TaskStatus::Failed, record);
}

}  // namespace

DesignerResult<RunningPreviewGuard> RunningPreviewGuard::acquire(Guarded<EcommerceDesignerService::RunningSet>& running,
                                                                 std::string task_id) {
    auto inserted = running.with_lock([&](EcommerceDesignerService::RunningSet& set) { return set.insert(task_id).second; });
    if (!inserted) return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kRunLockPoisoned)));
    if (!*inserted) return std::unexpected(EcommerceDesignerError::preview_already_running());
    return RunningPreviewGuard(running, std::move(task_id));
}

RunningPreviewGuard::RunningPreviewGuard(RunningPreviewGuard&& other) noexcept
    : running_(std::exchange(other.running_, nullptr)), task_id_(std::move(other.task_id_)) {}

RunningPreviewGuard::~RunningPreviewGuard() {
    if (!running_) return;
    // A poisoned lock keeps the id; nothing is reported.
    (void)running_->with_lock([this](EcommerceDesignerService::RunningSet& set) { set.erase(task_id_); });
}

NewTask create_design_task(const EcommerceDesignPreview& preview, std::string_view conversation_id) {
    NewTask task;
    task.id = preview.task_id;
    task.conversation_id = text::is_blank(conversation_id) ? text::fill("visual-{}", preview.task_id)
                                                           : std::string(conversation_id);
    task.expert_id = preview.expert_id;
    task.title = text::fill("{}：{}", intent_label(preview.input.intent), preview.input.prompt);
    for (const auto& step : sop_steps()) task.steps.push_back({step_id(preview.task_id, step.id), step.title});
    task.timeout_ms = 2'100'000;
    task.max_attempts = 2;
    task.retry_backoff_ms = 5000;
    return task;
}

bool has_design_steps(const TaskPlan& plan, std::string_view task_id) {
    const auto standard = sop_steps();
    if (plan.steps.size() != standard.size()) return false;
    for (std::size_t i = 0; i < standard.size(); ++i)
        if (plan.steps[i].id != step_id(task_id, standard[i].id)) return false;
    return true;
}

bool is_design_task_of(const TaskPlan& plan, std::string_view task_id, std::string_view expert_id) {
    return plan.expert_id == expert_id && has_design_steps(plan, task_id);
}

ToolErrorCode tool_error_code(const EcommerceDesignerError& error) {
    using Kind = EcommerceDesignerError::Kind;
    switch (error.kind()) {
        case Kind::InvalidArgument:
        case Kind::PreviewNotFound:
        case Kind::PreviewExpired:
        case Kind::SourceChanged:
        case Kind::CapabilityUnavailable: return ToolErrorCode::InvalidArgument;
        case Kind::Cancelled: return ToolErrorCode::Cancelled;
        case Kind::Cloud: {
            const CloudClientError& cloud = *error.cloud_error();
            using C = CloudClientError::Kind;
            if (cloud.kind() == C::NotLoggedIn || cloud.kind() == C::AuthExpired || cloud.kind() == C::SessionReplaced)
                return ToolErrorCode::AuthRequired;
            if (cloud.kind() == C::Offline) return ToolErrorCode::NetworkError;
            if (cloud.kind() == C::Api && cloud.status() == 403) return ToolErrorCode::PermissionDenied;
            if (cloud.kind() == C::Api && cloud.status() == 429) return ToolErrorCode::RateLimited;
            return ToolErrorCode::InternalError;
        }
        case Kind::Canvas: {
            const CanvasConnectorError& canvas = *error.canvas_error();
            using C = CanvasConnectorError::Kind;
            if (canvas.kind() == C::AuthRequired) return ToolErrorCode::AuthRequired;
            if (canvas.kind() == C::Network) return ToolErrorCode::NetworkError;
            if (canvas.kind() == C::Unavailable) return ToolErrorCode::DependencyUnavailable;
            if (canvas.kind() == C::Api && canvas.status() == 403) return ToolErrorCode::PermissionDenied;
            if (canvas.kind() == C::Api && canvas.status() == 429) return ToolErrorCode::RateLimited;
            return ToolErrorCode::InternalError;
        }
        default: return ToolErrorCode::InternalError;
    }
}

bool is_retryable(const EcommerceDesignerError& error) {
    if (const CloudClientError* cloud = error.cloud_error()) {
        if (cloud->kind() == CloudClientError::Kind::Offline) return true;
        return cloud->kind() == CloudClientError::Kind::Api && transient_status(cloud->status());
    }
    if (const CanvasConnectorError* canvas = error.canvas_error()) {
        using Kind = CanvasConnectorError::Kind;
        if (canvas->kind() == Kind::Network || canvas->kind() == Kind::Unavailable) return true;
        return canvas->kind() == Kind::Api && (canvas->status() == 0 || transient_status(canvas->status()));
    }
    return false;
}

DesignerResult<EcommerceDesignReport> run_design(EcommerceDesignerService& service, std::string_view preview_id,
                                                 std::string_view conversation_id, const DesignServices& services) {
    auto entry = service.previews.with_lock([&](EcommerceDesignerService::PreviewMap& previews) -> std::optional<PreviewEntry> {
        auto found = previews.find(std::string(preview_id));
        if (found == previews.end()) return std::nullopt;
        return found->second;
    });
    if (!entry) return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kPreviewLockPoisoned)));
    if (!*entry) return std::unexpected(EcommerceDesignerError::preview_not_found());
    const EcommerceDesignPreview& preview = (*entry)->preview;
    if (preview.expires_at_ms < clock::now_ms()) return std::unexpected(EcommerceDesignerError::preview_expired());

    auto guard = RunningPreviewGuard::acquire(service.running, preview.task_id);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto verified = verify_preview(**entry); !verified) return std::unexpected(std::move(verified.error()));

    // A task of this id left by an earlier run of the same preview is resumed; one that belongs to anything
    // else is never touched.
    if (auto plan = task_engine::task_plan(services.store, preview.task_id)) {
        if (!is_design_task_of(*plan, preview.task_id, preview.expert_id))
            return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kForeignTask)));
    } else if (auto created = task_engine::create_task(services.store, create_design_task(preview, conversation_id));
               !created) {
        return std::unexpected(EcommerceDesignerError::store(std::move(created.error())));
    }

    // The batch spends the points: from here the run is the program's, and it stores its steps, its
    // pictures and its end (or its failure) whichever page drives the turn by then.
    const ipc::ProgramRunScope program_run;
    auto report = execute_direct_image_batch(preview, services);
    if (!report) {
        record_failure(services.store, preview.task_id, report.error());
        return std::unexpected(std::move(report.error()));
    }
    (void)service.previews.with_lock(
        [&](EcommerceDesignerService::PreviewMap& previews) { previews.erase(std::string(preview_id)); });
    return report;
}

}  // namespace nuvra::ecommerce_designer
