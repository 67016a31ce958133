#pragma once

// Design tasks after the run: their status, cancelling one, and resuming an interrupted one from its
// checkpoint under the same idempotency keys, so that nothing is paid twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experts/designer/batch.hpp"
#include "store/task_engine.hpp"
#include "store/task_plan.hpp"

namespace nuvra::ecommerce_designer {

// The status reply of one task. JSON keys in this order: taskId, status, progress, currentStepId,
// checkpoint (the checkpoint text parsed; null when absent or not JSON).
struct DesignTaskStatus {
    std::string task_id;
    TaskStatus status = TaskStatus::Queued;
    std::uint8_t progress = 0;
    std::optional<std::string> current_step_id;
    json_record::Json checkpoint;

    static constexpr std::string_view record_name = "DesignTaskStatus";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = DesignTaskStatus;
        return std::tuple{field("taskId", &S::task_id), field("status", &S::status), field("progress", &S::progress),
                          field("currentStepId", &S::current_step_id), field("checkpoint", &S::checkpoint)};
    }
};

DesignTaskStatus task_status(const StoredTask& task);

// Cancels a design task that has not finished; a finished one is left as it is. A task that is not a
// design task answers as a missing one.
StoreResult<void> cancel_design_task(const TaskStore& store, std::string_view task_id);

// Runs the batch again for the preview in the task's checkpoint.
DesignerResult<EcommerceDesignReport> recover_task(EcommerceDesignerService& service, std::string_view task_id,
                                                   const DesignServices& services);

}  // namespace nuvra::ecommerce_designer
