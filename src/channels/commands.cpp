#include "channels/commands.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "channels/channel_bindings.hpp"
#include "channels/channel_reconnect.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "store/channel_binding_rows.hpp"
#include "store/channel_delivery_rows.hpp"
#include "store/task_claims.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using namespace ipc::command_names;

constexpr std::string_view kSaveAborted = "机器人绑定任务异常终止。";
constexpr std::string_view kDeleteAborted = "机器人解绑任务异常终止。";
constexpr std::string_view kInvalidDeliveryId = "渠道消息编号无效。";
constexpr std::string_view kAttachmentUnavailable = "渠道附件文件不可用";
// The page id the journal asks the claims under: no page has it.
constexpr std::string_view kJournalPage = "channel-journal";

struct Services {
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ChannelConnectorService> connector;
};

Answer<Services> services(const CommandContext& ctx) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(std::move(store.error()));
    auto connector = ctx.state.get<ChannelConnectorService>();
    if (!connector) return std::unexpected(std::move(connector.error()));
    return Services{std::move(*store), std::move(*connector)};
}

Answer<ChannelJournal*> journal_of(ChannelConnectorService& connector) {
    if (!connector.journal()) return std::unexpected(text::fill("渠道连接器不存在：{}", "journal"));
    return connector.journal();
}

// A reply file leaves this computer for an outside platform, so it must lie (links resolved) inside the
// data root's workspaces or cache, or inside a root the user authorized.
bool may_leave(const ChannelAttachment& attachment, const CommandContext& ctx) {
    auto resolved = fs::canonical(attachment.path);
    if (!resolved) return false;
    if (auto paths = ctx.state.find<AppPaths>()) {
        for (const stdfs::path& root : {paths->workspaces_dir, paths->cache_dir})
            if (fs::canonical_inside(*resolved, root)) return true;
    }
    auto files = ctx.state.find<FileToolService>();
    return files && files->ensure_authorized(*resolved).has_value();
}

// The bot a reply of `generation` answers for: the one that generation was started for, or, for a
// generation this process never started, the bot the expert is bound to now.
Answer<ChannelBot> bot_of(const Services& s, const std::string& expert_id, std::uint64_t generation) {
    if (auto bot = s.connector->bot_of(expert_id, generation)) return std::move(*bot);
    return channel_connector::current_bot(*s.store, expert_id);
}

Answer<void> reply(const CommandContext& ctx, const Services& s, const std::string& expert_id,
                   std::uint64_t generation, const std::string& delivery_id, const std::string& text,
                   const std::vector<std::string>& attachment_ids) {
    if (!channel_connector::valid_delivery_id(delivery_id)) return std::unexpected(std::string(kInvalidDeliveryId));
    auto bot = bot_of(s, expert_id, generation);
    if (!bot) return std::unexpected(std::move(bot.error()));
    const ChannelDeliveryKey delivery{expert_id, std::move(*bot), delivery_id};
    auto attachments = shown(channel_delivery_rows::resolve_channel_attachments(*s.store, expert_id, attachment_ids));
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    for (const ChannelAttachment& attachment : *attachments)
        if (!may_leave(attachment, ctx)) return std::unexpected(std::string(kAttachmentUnavailable));
    auto processing = shown(channel_delivery_rows::prepare_channel_payload(*s.store, delivery, text, *attachments));
    if (!processing) return std::unexpected(std::move(processing.error()));
    // The wait for this reply already ended: it stays stored for a resend.
    if (!*processing) return {};
    return s.connector->deliver(*s.store, delivery, generation, text, *attachments);
}

// A binding in error says why its bot last failed to connect, where the connector knows, rather than
// the stored "check and reconnect" text: the bot is retried on its own, no reconnection is needed. A
// connected one says what its bot last had to skip.
void with_reasons(const ChannelConnectorService& connector, std::vector<ChannelBindingRecord>& bindings) {
    for (ChannelBindingRecord& binding : bindings) {
        if (binding.status == "error") {
            if (auto reason = connector.reconnect().reason(binding.expert_id)) binding.last_error = std::move(*reason);
        } else if (!binding.last_error) {
            binding.last_error = connector.reconnect().skipped_note(binding.expert_id);
        }
    }
}

// Turns whose page went away before they answered are offered again (see ChannelJournal::offer_cut_turns):
// a turn's claim is a task claim of the page that runs it, and a message taken counts as claimed for one
// lease. Without the claims service nothing is offered again.
void offer_cut_turns(const CommandContext& ctx, const Services& s, ChannelJournal& journal) {
    auto claims = ctx.state.find<TaskClaims>();
    if (!claims) return;
    const auto running = [&](std::string_view expert_id) { return s.connector->running_bot(expert_id); };
    const auto held = [&](const std::vector<std::string>& ids) {
        // No page has this id, so every claim of a live page counts.
        auto live = claims->held_elsewhere(kJournalPage, ids);
        return live ? std::set<std::string>(live->begin(), live->end()) : std::set<std::string>(ids.begin(), ids.end());
    };
    if (auto offered = journal.offer_cut_turns(*s.store, running, held, claims->lease().count()); !offered)
        std::fputs(fmt::format("[channel] offering cut turns again: {}\n", offered.error().display()).c_str(), stderr);
}

}  // namespace

void register_channel_commands(ipc::CommandTable& table) {
    table.add("get_channel_bindings", CommandKind::Sync, {},
              [](const CommandContext& ctx) -> Answer<std::vector<ChannelBindingRecord>> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  auto bindings = shown(channel_binding_rows::list_channel_bindings(**store));
                  if (bindings)
                      if (auto connector = ctx.state.find<ChannelConnectorService>()) with_reasons(*connector, *bindings);
                  return bindings;
              });

    table.add("get_failed_channel_deliveries", CommandKind::Sync, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<std::vector<FailedChannelDelivery>> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(channel_delivery_rows::failed_channel_deliveries(**store, expert_id));
              });

    table.add("resend_channel_delivery", CommandKind::Sync, {"expertId", "deliveryId"},
              [](const CommandContext& ctx, std::string expert_id, std::string delivery_id) -> Answer<void> {
                  auto s = services(ctx);
                  if (!s) return std::unexpected(std::move(s.error()));
                  return s->connector->resend(*s->store, expert_id, delivery_id);
              });

    table.add("drain_channel_events", CommandKind::Sync, {},
              [](const CommandContext& ctx) -> Answer<std::vector<ChannelEvent>> {
                  auto s = services(ctx);
                  if (!s) return std::unexpected(std::move(s.error()));
                  auto journal = journal_of(*s->connector);
                  if (!journal) return std::unexpected(std::move(journal.error()));
                  offer_cut_turns(ctx, *s, **journal);
                  return shown((*journal)->drain(*s->store, s->connector->running_generations()));
              });

    table.add("begin_channel_message", CommandKind::Sync, {"expertId", "generation", "journalId"},
              [](const CommandContext& ctx, std::string expert_id, std::uint64_t generation,
                 std::int64_t journal_id) -> Answer<bool> {
                  auto s = services(ctx);
                  if (!s) return std::unexpected(std::move(s.error()));
                  auto journal = journal_of(*s->connector);
                  if (!journal) return std::unexpected(std::move(journal.error()));
                  const auto running = s->connector->running_bot(expert_id);
                  if (!running || running->generation != generation) return false;
                  return shown((*journal)->begin(expert_id, running->bot, generation, journal_id));
              });

    table.add("reply_channel_message", CommandKind::Sync,
              {"expertId", "generation", "deliveryId", "text", "attachmentIds"},
              [](const CommandContext& ctx, std::string expert_id, std::uint64_t generation, std::string delivery_id,
                 std::string text, std::optional<std::vector<std::string>> attachment_ids) -> Answer<void> {
                  auto s = services(ctx);
                  if (!s) return std::unexpected(std::move(s.error()));
                  return reply(ctx, *s, expert_id, generation, delivery_id, text, attachment_ids.value_or(std::vector<std::string>{}));
              });

    table.add("save_channel_binding", CommandKind::Async, {"request"},
              [](const CommandContext& ctx, SaveChannelBindingRequest request) -> Answer<ChannelBindingRecord> {
                  auto s = services(ctx);
                  if (!s) return std::unexpected(std::move(s.error()));
                  return under_binding_lock(ctx.runtime, *s->connector, kSaveAborted, [&] {
                      return channel_bindings::save_binding(*s->store, *s->connector, request);
                  });
              });

    table.add("delete_channel_binding", CommandKind::Async, {"expertId"},
              [](const CommandContext& ctx, std::string expert_id) -> Answer<bool> {
                  auto s = services(ctx);
                  if (!s) return std::unexpected(std::move(s.error()));
                  return under_binding_lock(ctx.runtime, *s->connector, kDeleteAborted, [&] {
                      return channel_bindings::delete_binding(*s->store, *s->connector, expert_id);
                  });
              });
}

}  // namespace nuvra
