#include "store/commands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_connector.hpp"
#include "channels/commands.hpp"
#include "core/app_paths.hpp"
#include "library/attachment_cache.hpp"
#include "store/channel_binding_rows.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/task_claims.hpp"
#include "store/task_engine.hpp"
#include "tools/grants.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using namespace ipc::command_names;

constexpr std::string_view kArchiveAborted = "员工归档任务异常终止。";
constexpr std::string_view kDeleteAborted = "员工删除任务异常终止。";

Answer<void> told_pages(const CommandContext& ctx, Answer<void> stored, const std::string& conversation_id) {
    if (stored) tell_conversation_changed(ctx.shell, conversation_id);
    return stored;
}

template <class T>
Answer<std::shared_ptr<T>> service(const CommandContext& ctx) {
    return ctx.state.get<T>();
}

Answer<void> archive_expert(const TaskStore& store, ChannelConnectorService& connector, const std::string& expert_id) {
    if (auto stopped = connector.stop(expert_id); !stopped) return stopped;
    return shown(expert_rows::set_expert_archived(store, expert_id, true));
}

Answer<void> delete_expert(const TaskStore& store, ChannelConnectorService& connector, MemoryPluginService& memory,
                           const std::string& expert_id) {
    // The expert's memories go first; when they cannot, the expert stays as it was.
    if (auto cleared = memory.clear_agent(expert_id); !cleared) return std::unexpected(cleared.error().display());
    if (auto stopped = connector.stop(expert_id); !stopped) return stopped;
    auto binding = shown(channel_binding_rows::channel_binding(store, expert_id));
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (auto deleted = shown(expert_rows::delete_expert_state(store, expert_id)); !deleted) return deleted;
    // The rows are gone for good by now; a secret that cannot be removed stays in the credential store.
    if (*binding) return channel_bindings::delete_binding_secret(connector.credentials(), expert_id, (*binding)->channel);
    return {};
}

}  // namespace

void tell_conversation_changed(Shell& shell, std::string_view conversation_id) {
    shell.emit("conversation-changed", nlohmann::json{{"conversationId", conversation_id}});
}

void message_stored(const ipc::CommandContext& ctx, const MessageRecord& message) {
    tell_conversation_changed(ctx.shell, message.conversation_id);
    // The thumbnails of its images, then the covers of its videos, one at a time in the background; the
    // message is saved whatever they come to.
    auto work = attachment_cache::background_caching_for(message);
    if (work.empty()) return;
    auto services = CacheServices::from(ctx.state, ctx.shell);
    if (!services) return;
    (void)ctx.runtime.blocking_pool.submit([services = std::move(*services), work = std::move(work)] {
        attachment_cache::run_background_caching(services, work);
    });
}

void register_conversation_commands(ipc::CommandTable& table) {
    table.add("save_expert", CommandKind::Sync, {"expert"},
              [](const CommandContext& ctx, ExpertRecord expert) -> Answer<void> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  if (auto saved = shown(expert_rows::upsert_expert(**store, expert)); !saved) return saved;
                  return shown(seed_released_expert_tool_grants(**store, expert.id));
              });

    table.add("get_experts", CommandKind::Sync, {},
              [](const CommandContext& ctx) -> Answer<std::vector<ExpertRecord>> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(expert_rows::list_experts(**store));
              });

    table.add("archive_expert", CommandKind::Async, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<void> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  auto connector = service<ChannelConnectorService>(ctx);
                  if (!connector) return std::unexpected(std::move(connector.error()));
                  return under_binding_lock(ctx.runtime, **connector, kArchiveAborted,
                                            [&] { return archive_expert(**store, **connector, expert_id); });
              });

    table.add("restore_expert", CommandKind::Sync, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<void> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(expert_rows::set_expert_archived(**store, expert_id, false));
              });

    table.add("delete_expert", CommandKind::Async, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<void> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  auto connector = service<ChannelConnectorService>(ctx);
                  if (!connector) return std::unexpected(std::move(connector.error()));
                  auto memory = service<MemoryPluginService>(ctx);
                  if (!memory) return std::unexpected(std::move(memory.error()));
                  return under_binding_lock(ctx.runtime, **connector, kDeleteAborted, [&] {
                      return delete_expert(**store, **connector, **memory, expert_id);
                  });
              });

    table.add("save_conversation", CommandKind::Sync, {"conversation"},
              [](const CommandContext& ctx, ConversationRecord conversation) -> Answer<void> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(conversation_store::create_conversation(**store, std::move(conversation)));
              });

    table.add("save_message", CommandKind::Sync, {"message"},
              [](const CommandContext& ctx, MessageRecord message) -> Answer<void> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  const auto paths = ctx.state.find<AppPaths>();
                  // The text goes into the store without a copy; what follows the save needs the rest.
                  std::string text = std::exchange(message.content, {});
                  MessageRecord saving = message;
                  saving.content = std::move(text);
                  auto saved = shown(conversation_store::append_message(
                      **store, std::move(saving), paths ? paths->cache_dir : std::filesystem::path()));
                  if (saved) message_stored(ctx, message);
                  return saved;
              });

    table.add("save_internal_task_snapshot", CommandKind::Sync, {"message"},
              [](const CommandContext& ctx, MessageRecord message) -> Answer<void> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  return told_pages(ctx, shown(conversation_store::upsert_internal_task_snapshot(**store, message)),
                                    message.conversation_id);
              });

    table.add("get_legacy_task_tool_summary", CommandKind::Sync, {"taskId"},
              [](const CommandContext& ctx, std::string task_id) -> Answer<std::optional<TaskToolSummary>> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(task_engine::latest_task_tool_summary(**store, task_id));
              });

    table.add("get_conversations", CommandKind::Sync, {"expertId", "cursor", "limit"},
              [](const CommandContext& ctx, std::string expert_id, std::optional<std::string> cursor,
                 std::optional<std::uint64_t> limit) -> Answer<CursorPage<ConversationRecord>> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(conversation_store::list_conversations(**store, expert_id, cursor, limit));
              });

    table.add("renew_task_claims", CommandKind::Sync, {"pageId", "taskIds", "generations", "parents", "ended"},
              [](const CommandContext& ctx, std::string page_id, std::vector<std::string> task_ids,
                 std::optional<std::map<std::string, std::int64_t>> generations,
                 std::optional<std::map<std::string, ipc::CallClaim>> parents,
                 std::optional<std::vector<std::string>> ended) -> Answer<TaskClaimRenewal> {
                  auto claims = service<TaskClaims>(ctx);
                  if (!claims) return std::unexpected(std::move(claims.error()));
                  return (*claims)->renew(page_id, task_ids, generations.value_or(std::map<std::string, std::int64_t>{}),
                                          parents.value_or(std::map<std::string, ipc::CallClaim>{}),
                                          ended.value_or(std::vector<std::string>{}));
              });

    table.add("get_task_claims", CommandKind::Sync, {"pageId", "taskIds"},
              [](const CommandContext& ctx, std::string page_id,
                 std::vector<std::string> task_ids) -> Answer<std::vector<std::string>> {
                  auto claims = service<TaskClaims>(ctx);
                  if (!claims) return std::unexpected(std::move(claims.error()));
                  return (*claims)->held_elsewhere(page_id, task_ids);
              });

    table.add("get_messages", CommandKind::Sync, {"conversationId", "cursor", "limit"},
              [](const CommandContext& ctx, std::string conversation_id, std::optional<std::string> cursor,
                 std::optional<std::uint64_t> limit) -> Answer<CursorPage<MessageRecord>> {
                  auto store = service<TaskStore>(ctx);
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(conversation_store::list_messages(**store, conversation_id, cursor, limit));
              });
}

}  // namespace nuvra
