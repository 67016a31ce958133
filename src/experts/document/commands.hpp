#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// The document expert's commands: route_document_agent (asynchronous, one audited call of the route tool)
// and the file commands: process_document_pdf (synchronous, skill- and tool-switched, no audit row).
void register_document_commands(ipc::CommandTable& table);

}  // namespace nuvra
