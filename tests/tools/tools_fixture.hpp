#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.hpp"

namespace nuvra::test {

// A definition that registers: a small input and output schema around one "query" text.
inline ToolDefinition sample_definition(std::string id = "sample.tool") {
    ToolDefinition d = tool_registry::system_status_definition();
    d.id = std::move(id);
    d.name = "示例";
    d.description = "示例工具";
    d.input_schema = nlohmann::json::parse(R"({"type": "object", "additionalProperties": false,
        "required": ["query"], "properties": {"query": {"type": "string", "minLength": 1, "maxLength": 8}}})");
    d.output_schema = nlohmann::json::parse(R"({"type": "object", "required": ["answer"],
        "properties": {"answer": {"type": "string"}}})");
    return d;
}

inline ToolInvocation sample_invocation(std::string call_id = "call-1", std::string expert_id = "legal",
                                        std::string tool_id = "sample.tool") {
    ToolInvocation inv;
    inv.contract_version = "1.0";
    inv.call_id = std::move(call_id);
    inv.task_id = "task-1";
    inv.step_id = "step-1";
    inv.user_id = "local-user";
    inv.expert_id = std::move(expert_id);
    inv.tool_id = std::move(tool_id);
    inv.tool_version = "2.0.0";
    inv.input = {{"query", "hi"}};
    inv.requested_at = tool_registry::unix_ms_stamp();
    return inv;
}

}  // namespace nuvra::test
