#include "tools/commands.hpp"

#include "store/task_engine.hpp"
#include "tools/employee_execution.hpp"
#include "tools/grants.hpp"
#include "tools/system_status.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;

}  // namespace

void register_tool_commands(ipc::CommandTable& table) {
    table.add("set_tool_grant", CommandKind::Sync, {"expertId", "toolId", "enabled"},
              [](const CommandContext& ctx, std::string expert_id, std::string tool_id, bool enabled) -> Answer<void> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  return grants::set_tool_grant(**store, expert_id, tool_id, enabled);
              });

    table.add("get_granted_tools", CommandKind::Sync, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<json_record::Json> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  return grants::get_granted_tools(**store, expert_id);
              });

    table.add("get_execution_mode", CommandKind::Sync, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<std::string> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  return grants::get_execution_mode(**store, expert_id);
              });

    table.add("set_execution_mode", CommandKind::Sync, {"expertId", "mode"},
              [](const CommandContext& ctx, std::string expert_id, std::string mode) -> Answer<void> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  return grants::set_execution_mode(**store, expert_id, mode);
              });

    table.add("run_system_status_tool", CommandKind::Sync, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<json_record::Json> {
                  auto registry = ctx.state.get<ToolRegistry>();
                  if (!registry) return std::unexpected(std::move(registry.error()));
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  return run_system_status_tool(expert_id, **registry, **store);
              });

    table.add("validate_employee_execution", CommandKind::Sync, {"envelope"},
              [](const CommandContext&, EmployeeExecutionEnvelope envelope) -> Answer<void> {
                  if (auto refused = envelope.validate()) return std::unexpected(std::move(*refused));
                  return {};
              });
}

}  // namespace nuvra
