#include "app/command_surface.hpp"

#include "app/deep_link.hpp"
#include "cloud/account_commands.hpp"
#include "cloud/commands.hpp"
#include "store/commands.hpp"
#include "tools/commands.hpp"

namespace nuvra {

void register_all_commands(ipc::CommandTable& table) {
    register_deep_link_commands(table);
    register_conversation_commands(table);
    register_cloud_session_commands(table);
    register_cloud_account_commands(table);
    register_tool_commands(table);
}

}  // namespace nuvra
