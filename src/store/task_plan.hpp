#pragma once

// The owner and the steps of one task, for components that must tell their own tasks from others'.

#include <string>
#include <string_view>
#include <vector>

#include "store/task_engine.hpp"

namespace nuvra {

struct TaskStepState {
    std::string id;
    TaskStatus status = TaskStatus::Queued;

    bool operator==(const TaskStepState&) const = default;
};

// The owning expert of a task, its conversation and its steps, in plan order.
struct TaskPlan {
    std::string expert_id;
    std::string conversation_id;
    std::vector<TaskStepState> steps;

    bool operator==(const TaskPlan&) const = default;
};

namespace task_engine {

// NotFound as for task().
StoreResult<TaskPlan> task_plan(const TaskStore& store, std::string_view task_id);

}  // namespace task_engine
}  // namespace nuvra
