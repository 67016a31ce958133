#include "app/command_surface.hpp"

#include "app/deep_link.hpp"
#include "browser/browser_tool.hpp"
#include "channels/commands.hpp"
#include "cloud/account_commands.hpp"
#include "cloud/commands.hpp"
#include "cloud/tool_commands.hpp"
#include "experts/copywriter/commands.hpp"
#include "experts/designer/commands.hpp"
#include "experts/designer/run_commands.hpp"
#include "experts/legal/commands.hpp"
#include "experts/document/commands.hpp"
#include "experts/finance/commands.hpp"
#include "experts/legal/office_commands.hpp"
#include "experts/store_manager/commands.hpp"
#include "experts/visual/commands.hpp"
#include "experience/commands.hpp"
#include "files/commands.hpp"
#include "jobs/commands.hpp"
#include "library/cache_commands.hpp"
#include "library/commands.hpp"
#include "store/commands.hpp"
#include "tools/commands.hpp"
#include "tools/memory_commands.hpp"
#include "update/update_commands.hpp"

namespace nuvra {

void register_all_commands(ipc::CommandTable& table) {
    register_deep_link_commands(table);
    register_conversation_commands(table);
    register_cloud_session_commands(table);
    register_cloud_account_commands(table);
    register_cloud_tool_commands(table);
    register_tool_commands(table);
    register_file_commands(table);
    register_browser_commands(table);
    register_canvas_commands(table);
    register_canvas_job_commands(table);
    register_video_job_commands(table);
    register_memory_commands(table);
    register_store_manager_commands(table);
    register_copywriter_commands(table);
    register_legal_commands(table);
    register_finance_commands(table);
    register_legal_office_commands(table);
    register_visual_commands(table);
    register_document_commands(table);
    register_ecommerce_designer_commands(table);
    register_update_commands(table);
    register_designer_run_commands(table);
    register_library_commands(table);
    register_cache_commands(table);
    register_experience_commands(table);
    register_channel_commands(table);
}

}  // namespace nuvra
