#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ipc/command.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// The Office tool grant for a format: the document expert needs its Office skill first; every expert
// needs "office.docx.generate" or "office.xlsx.generate". Writes nothing.
std::expected<void, std::string> ensure_office_tool_granted(const TaskStore& store, std::string_view expert_id,
                                                            std::string_view format);

// generate_legal_office_file and replace_legal_office_file (synchronous, grant-checked, no audit row).
void register_legal_office_commands(ipc::CommandTable& table);

}  // namespace nuvra
