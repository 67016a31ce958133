#pragma once

// The self-check of the local tool chain for one expert: grant, gate, audit row, result check.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/task_engine.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

// {"callId", "registeredTools", "status": "ok"}, or the error text of the first failing step.
std::expected<nlohmann::json, std::string> run_system_status_tool(std::string_view expert_id,
                                                                  const ToolRegistry& registry,
                                                                  const TaskStore& store);

}  // namespace nuvra
