#pragma once

#include "experts/finance/finance_agent.hpp"
#include "ipc/command.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

// route_finance_agent, asynchronous.
void register_finance_commands(ipc::CommandTable& table);

// The audit error of a failed finance route: the error's text, its code by kind, never retryable.
ToolError finance_route_tool_error(const FinanceAgentError& error);

}  // namespace nuvra
