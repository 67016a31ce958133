#include "app/command_surface.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/run.hpp"
#include "ipc/dispatcher.hpp"

namespace nuvra {
namespace {

using ipc::CommandKind;
using enum ipc::CommandKind;

struct Listed {
    std::string_view name;
    CommandKind kind;
};

// Every command of the command surface, with its kind, in the order of the handler list.
constexpr Listed kCommandList[] = {
    {"get_update_config", Sync},
    {"check_for_update", Sync},
    {"stage_update_package", Sync},
    {"build_update_install_plan", Sync},
    {"get_execution_mode", Sync},
    {"set_execution_mode", Sync},
    {"get_granted_tools", Sync},
    {"set_tool_grant", Sync},
    {"run_system_status_tool", Sync},
    {"get_authorized_file_roots", Sync},
    {"authorize_file_root", Sync},
    {"revoke_file_root", Sync},
    {"run_file_tool", Async},
    {"run_data_tool", Async},
    {"run_browser_tool", Async},
    {"run_short_video_capture", Async},
    {"run_api_read", Async},
    {"cloud_login", Async},
    {"cloud_register", Async},
    {"cloud_browser_login_start", Async},
    {"cloud_browser_login_poll", Async},
    {"take_pending_deep_link", Sync},
    {"cloud_handoff_login", Async},
    {"cloud_logout", Sync},
    {"get_cloud_session", Sync},
    {"start_cloud_session_watch", Sync},
    {"stop_cloud_session_watch", Sync},
    {"get_experience_settings", Sync},
    {"set_experience_settings", Async},
    {"stage_experience_candidate", Sync},
    {"record_experience_task_outcome", Sync},
    {"attach_experience_cloud_job", Sync},
    {"attach_experience_local_media", Sync},
    {"record_experience_feedback", Async},
    {"record_experience_metric", Async},
    {"delete_experience_data", Async},
    {"claim_experience_collection_window", Async},
    {"has_cloud_session", Sync},
    {"get_cloud_account", Async},
    {"cloud_create_team", Async},
    {"cloud_create_team_child_account", Async},
    {"cloud_update_team_member_status", Async},
    {"get_cloud_data", Sync},
    {"get_local_file_library", Sync},
    {"get_desktop_file_candidates", Sync},
    {"delete_file_library_items", Sync},
    {"generate_legal_office_file", Sync},
    {"replace_legal_office_file", Sync},
    {"generate_document_presentation", Sync},
    {"save_document_presentation_html", Sync},
    {"read_document_presentation_html", Sync},
    {"process_document_pdf", Sync},
    {"create_legal_task", Sync},
    {"advance_legal_task", Sync},
    {"complete_legal_task", Sync},
    {"get_legal_task", Sync},
    {"open_chat_attachment", Sync},
    {"reveal_chat_attachment", Sync},
    {"reveal_file_library_item", Sync},
    {"open_local_data_directory", Sync},
    {"memory_health", Sync},
    {"get_memories", Sync},
    {"delete_memory", Sync},
    {"clear_memories", Sync},
    {"save_visual_work_state", Sync},
    {"get_visual_work_state", Sync},
    {"clear_visual_work_state", Sync},
    {"route_visual_agent", Async},
    {"route_legal_agent", Async},
    {"route_finance_agent", Async},
    {"route_store_manager_agent", Async},
    {"resolve_store_manager_category", Async},
    {"route_copywriter_agent", Async},
    {"route_document_agent", Async},
    {"run_cloud_chat", Async},
    {"search_knowledge", Async},
    {"search_web_mcp", Async},
    {"fetch_douyin_hot_topic_search", Async},
    {"fetch_douyin_hot_topic_videos", Async},
    {"store_knowledge_candidates", Async},
    {"get_canvas_capabilities", Async},
    {"get_canvas_assistant_catalog", Async},
    {"create_canvas_assistant_plan", Async},
    {"confirm_canvas_assistant_plan", Async},
    {"get_canvas_assistant_run_status", Async},
    {"download_canvas_assistant_run_results", Async},
    {"upload_canvas_asset", Async},
    {"run_canvas_job", Async},
    {"run_video_job", Async},
    {"get_video_job", Async},
    {"download_video_result", Async},
    {"get_canvas_job", Async},
    {"get_canvas_job_link", Sync},
    {"get_recoverable_canvas_jobs", Sync},
    {"cancel_canvas_job", Async},
    {"retry_canvas_job", Async},
    {"get_canvas_job_results", Async},
    {"download_canvas_job_results", Async},
    {"get_ecommerce_designer_profile", Sync},
    {"stage_chat_attachments", Async},
    {"save_chat_attachment", Async},
    {"preview_ecommerce_design", Async},
    {"restore_ecommerce_design_preview", Sync},
    {"run_ecommerce_design", Async},
    {"generate_document_presentation_visual", Async},
    {"generate_copywriter_document_visual", Async},
    {"save_xiaohongshu_material_package", Sync},
    {"save_xiaohongshu_text", Sync},
    {"save_short_video_material_package", Sync},
    {"recover_ecommerce_design_task", Async},
    {"get_ecommerce_design_task", Sync},
    {"get_completed_ecommerce_design_history", Sync},
    {"get_ecommerce_design_tasks", Sync},
    {"cancel_ecommerce_design_task", Sync},
    {"save_expert", Sync},
    {"get_experts", Sync},
    {"retire_empty_copywriter_seed_duplicate", Sync},
    {"remember_employee_exchange", Sync},
    {"archive_expert", Async},
    {"restore_expert", Sync},
    {"delete_expert", Async},
    {"get_channel_bindings", Sync},
    {"get_failed_channel_deliveries", Sync},
    {"resend_channel_delivery", Sync},
    {"save_channel_binding", Async},
    {"delete_channel_binding", Async},
    {"drain_channel_events", Sync},
    {"begin_channel_message", Sync},
    {"validate_employee_execution", Sync},
    {"search_employee_memory", Sync},
    {"reply_channel_message", Sync},
    {"save_conversation", Sync},
    {"save_message", Sync},
    {"save_internal_task_snapshot", Sync},
    {"get_legacy_task_tool_summary", Sync},
    {"get_conversations", Sync},
    {"get_messages", Sync},
    {"renew_task_claims", Sync},
    {"get_task_claims", Sync},
    {"ensure_image_thumbnail", Async},
    {"download_image_original", Async},
    {"download_document", Async},
    {"get_document_preview", Async},
    {"get_legal_document_preview", Async},
    {"get_cache_stats", Sync},
    {"get_local_storage_stats", Sync},
    {"preview_cache_cleanup", Sync},
    {"set_cache_quota", Sync},
    {"clean_cache", Sync},
    {"reset_attachment_download", Sync},
    {"get_video_playback_source", Async},
    {"ensure_video_cover", Async},
    {"start_video_download", Async},
    {"pause_video_download", Sync},
    {"get_video_download", Sync},
    {"save_video_to_task", Async},
    {"last_simple_update_result", Sync},
    {"acknowledge_update_startup", Sync},
    {"apply_simple_source_update", Async},
    {"install_simple_update", Async},
    {"get_simple_download_status", Async},
    {"download_simple_update", Async},
    {"check_simple_update", Async},
};

// The commands registered so far; raise it as subsystems bring theirs.
constexpr std::size_t kRegisteredCommands = 163;

TEST(CommandSurface, RegistersListedCommandsWithTheirKinds) {
    std::map<std::string_view, CommandKind> listed;
    std::size_t synchronous = 0;
    for (const Listed& command : kCommandList) {
        EXPECT_TRUE(listed.emplace(command.name, command.kind).second) << command.name;
        EXPECT_GE(command.name.size(), ipc::kShortestCommandName) << command.name;
        EXPECT_LE(command.name.size(), ipc::kLongestCommandName) << command.name;
        if (command.kind == Sync) ++synchronous;
    }
    ASSERT_EQ(listed.size(), 163u);
    ASSERT_EQ(synchronous, 90u);

    ipc::CommandTable table;
    build_command_table(table, register_all_commands);
    EXPECT_TRUE(table.refusals().empty());
    for (const auto& entry : table.entries()) {
        auto it = listed.find(entry.name);
        if (it == listed.end()) {
            ADD_FAILURE() << entry.name << " is no command of the surface";
            continue;
        }
        EXPECT_EQ(entry.kind, it->second) << entry.name;
    }
    EXPECT_EQ(table.size(), kRegisteredCommands);
}

std::string answer_nothing(const ipc::CommandContext&) { return {}; }

TEST(CommandSurfaceDeathTest, ARefusedOrFailedRegistrationStopsStartUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        CommandRegistrar register_commands;
        std::string said;
    } cases[] = {
        {[](ipc::CommandTable& table) {
             table.add("get_experts", Sync, {}, answer_nothing);
             table.add("get_experts", Async, {}, answer_nothing);
         },
         "error: command `get_experts` is registered twice\n"},
        {[](ipc::CommandTable& table) {
             table.add("save_expert", Sync, {"expert", "extra"},
                       [](const ipc::CommandContext&, std::string) { return std::string(); });
         },
         "error: command `save_expert` names 2 argument keys, but its body takes 1\n"},
        {[](ipc::CommandTable& table) { table.add("get_expert", Sync, {}, answer_nothing); },
         "error: command `get_expert` has a name of 10 bytes; command names have 11 to 38\n"},
        {[](ipc::CommandTable&) { throw std::runtime_error("the expert registry is missing"); },
         "error: the expert registry is missing\n"},
    };
    for (const auto& c : cases) {
        ipc::CommandTable table;
        EXPECT_EXIT(build_command_table(table, c.register_commands), testing::ExitedWithCode(101),
                    "^" + c.said + "error: the generated application context failed during creation\n$");
    }
}

}  // namespace
}  // namespace nuvra
