#include "store/channel_delivery_rows.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "store/row_mapping.hpp"

namespace nuvra::channel_delivery_rows {
namespace {

using task_engine::Begin;
using task_engine::in_transaction;

// One delivery: ?1 expert, ?2 channel, ?3 bot id, ?4 message id.
constexpr char kKeyMatch[] = "expert_id=?1 AND channel=?2 AND external_bot_id=?3 AND delivery_id=?4";

// The reply's files as the compact JSON array that attachments_json keeps. Text that is not UTF-8 (a
// file name the file system allows) cannot be written as JSON and is refused.
std::optional<std::string> attachments_json(const std::vector<ChannelAttachment>& attachments) {
    std::string json = json_record::to_text(attachments);
    if (!text::is_valid_utf8(json)) return std::nullopt;
    return json;
}

// The on-disk checks of one reply file; symbolic links are followed.
StoreResult<void> check_reply_file(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) return invalid_task("渠道附件文件不可用");
    if (!std::filesystem::is_regular_file(status)) return invalid_task("渠道附件不是文件");
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return invalid_task("渠道附件文件不可用");
    if (size > kMaxReplyAttachmentBytes) return invalid_task("附件过大：单个渠道附件不能超过120MB");
    return {};
}

}  // namespace

StoreResult<std::vector<ChannelAttachment>> resolve_channel_attachments(const TaskStore& store,
                                                                        std::string_view expert_id,
                                                                        const std::vector<std::string>& attachment_ids) {
    if (attachment_ids.size() > kMaxReplyAttachments) return invalid_task("渠道回复附件不能超过32份");
    if (attachment_ids.empty()) return std::vector<ChannelAttachment>{};
    return store.read([&](sqlite::Connection& c) -> StoreResult<std::vector<ChannelAttachment>> {
        std::vector<ChannelAttachment> resolved;
        resolved.reserve(attachment_ids.size());
        for (const std::string& id : attachment_ids) {
            auto attachment = row_mapping::optional_row<ChannelAttachment>(
                c,
                "SELECT coalesce(a.local_path,a.source_path),a.kind,a.name FROM attachments a "
                "JOIN messages m ON m.id=a.message_id JOIN conversations c ON c.id=m.conversation_id "
                "WHERE a.id=?1 AND c.expert_id=?2 AND m.role='assistant'",
                id, expert_id);
            if (!attachment) return std::unexpected(std::move(attachment.error()));
            if (!*attachment) return invalid_task("渠道附件不存在或不属于该员工");
            if (auto usable = check_reply_file((*attachment)->path); !usable)
                return std::unexpected(std::move(usable.error()));
            resolved.push_back(std::move(**attachment));
        }
        return resolved;
    });
}

StoreResult<bool> prepare_channel_payload(const TaskStore& store, const ChannelDeliveryKey& key,
                                          std::string_view response_text,
                                          const std::vector<ChannelAttachment>& attachments) {
    auto json = attachments_json(attachments);
    if (!json) return invalid_task("渠道附件序列化失败");
    return store.write([key, reply = std::string(response_text),
                        json = std::move(*json)](sqlite::Connection& c) -> StoreResult<bool> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<bool> {
            auto stored = c.run(
                "UPDATE channel_message_deliveries SET response_text=?1, updated_at_ms=?2 "
                "WHERE expert_id=?3 AND channel=?4 AND external_bot_id=?5 AND delivery_id=?6 "
                "AND status IN ('processing','failed') AND response_text IS NULL",
                reply, clock::now_ms(), key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id);
            if (!stored) return from_sqlite(stored);
            if (c.changes() == 0) return invalid_task("channel reply already prepared or not owned");
            auto assets = c.run(
                "INSERT INTO channel_delivery_assets(expert_id,channel,external_bot_id,delivery_id,attachments_json) "
                "VALUES(?1,?2,?3,?4,?5)",
                key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id, json);
            if (!assets) return from_sqlite(assets);
            auto processing = row_mapping::optional_row<bool>(
                c, std::string("SELECT status='processing' FROM channel_message_deliveries WHERE ") + kKeyMatch,
                key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id);
            if (!processing) return std::unexpected(std::move(processing.error()));
            if (!*processing) return std::unexpected(TaskStoreError::not_found("channel delivery", key.delivery_id));
            return **processing;
        });
    });
}

StoreResult<void> acknowledge_channel_reply(const TaskStore& store, const ChannelDeliveryKey& key, bool delivered) {
    return store.write(
        [key, delivered](sqlite::Connection& c) -> StoreResult<void> { return acknowledge_channel_reply(c, key, delivered); });
}

StoreResult<void> acknowledge_channel_reply(sqlite::Connection& connection, const ChannelDeliveryKey& key,
                                            bool delivered) {
    auto done = connection.run(
        "UPDATE channel_message_deliveries SET status=?1, updated_at_ms=?2 "
        "WHERE expert_id=?3 AND channel=?4 AND external_bot_id=?5 AND delivery_id=?6 AND status='processing'",
        delivered ? "completed" : "failed", clock::now_ms(), key.expert_id, key.bot.channel, key.bot.external_bot_id,
        key.delivery_id);
    if (!done) return from_sqlite(done);
    return {};
}

StoreResult<void> owe_channel_reply(const TaskStore& store, const ChannelDeliveryKey& key) {
    return store.write([key](sqlite::Connection& c) -> StoreResult<void> { return owe_channel_reply(c, key); });
}

StoreResult<void> owe_channel_reply(sqlite::Connection& connection, const ChannelDeliveryKey& key) {
    auto done = connection.run(
        "UPDATE channel_message_deliveries SET status='failed', owed=1, updated_at_ms=?1 "
        "WHERE expert_id=?2 AND channel=?3 AND external_bot_id=?4 AND delivery_id=?5 AND status='processing'",
        clock::now_ms(), key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id);
    if (!done) return from_sqlite(done);
    return {};
}

namespace {

struct OwedRow {
    std::string expert_id;
    std::string channel;
    std::string external_bot_id;
    std::string delivery_id;

    static constexpr auto row_fields() {
        return std::tuple{&OwedRow::expert_id, &OwedRow::channel, &OwedRow::external_bot_id, &OwedRow::delivery_id};
    }
};

}  // namespace

StoreResult<std::vector<ChannelDeliveryKey>> owed_channel_replies(const TaskStore& store) {
    auto rows = row_mapping::all_rows<OwedRow>(
        store,
        "SELECT expert_id, channel, external_bot_id, delivery_id FROM channel_message_deliveries "
        "WHERE owed=1 AND status='failed' AND response_text IS NOT NULL ORDER BY updated_at_ms, delivery_id");
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<ChannelDeliveryKey> owed;
    owed.reserve(rows->size());
    for (OwedRow& row : *rows)
        owed.push_back({std::move(row.expert_id), {std::move(row.channel), std::move(row.external_bot_id)},
                        std::move(row.delivery_id)});
    return owed;
}

StoreResult<std::optional<std::string>> bot_message_status(sqlite::Connection& connection, const ChannelBot& bot,
                                                           std::string_view delivery_id) {
    return row_mapping::optional_row<std::string>(
        connection,
        "SELECT status FROM (SELECT status FROM channel_message_deliveries WHERE channel=?1 AND external_bot_id=?2 "
        "AND delivery_id=?3 UNION ALL SELECT status FROM channel_bot_messages_kept WHERE channel=?1 "
        "AND external_bot_id=?2 AND delivery_id=?3) ORDER BY status='completed' DESC LIMIT 1",
        bot.channel, bot.external_bot_id, delivery_id);
}

StoreResult<void> keep_taken_bot_messages(sqlite::Connection& connection, std::string_view expert_id) {
    // A message kept as delivered stays so; any other state gives way to a later one.
    auto kept = connection.run(
        "INSERT INTO channel_bot_messages_kept(channel, external_bot_id, delivery_id, status) "
        "SELECT channel, external_bot_id, delivery_id, status FROM channel_message_deliveries WHERE expert_id=?1 "
        "ON CONFLICT(channel, external_bot_id, delivery_id) DO UPDATE SET status=excluded.status "
        "WHERE channel_bot_messages_kept.status<>'completed'",
        expert_id);
    if (!kept) return from_sqlite(kept);
    return {};
}

StoreResult<std::vector<ChannelBot>> failed_delivery_bots(const TaskStore& store, std::string_view expert_id,
                                                          std::string_view delivery_id) {
    return row_mapping::all_rows<ChannelBot>(
        store,
        "SELECT channel, external_bot_id FROM channel_message_deliveries WHERE expert_id=?1 AND delivery_id=?2 "
        "AND status='failed' AND response_text IS NOT NULL ORDER BY updated_at_ms DESC",
        expert_id, delivery_id);
}

StoreResult<std::optional<std::string>> requeue_channel_delivery(const TaskStore& store, const ChannelDeliveryKey& key) {
    return store.write([key](sqlite::Connection& c) -> StoreResult<std::optional<std::string>> {
        auto requeued = c.run(
            "UPDATE channel_message_deliveries SET status='processing',owed=0,updated_at_ms=?1 "
            "WHERE expert_id=?2 AND channel=?3 AND external_bot_id=?4 AND delivery_id=?5 AND status='failed' "
            "AND response_text IS NOT NULL",
            clock::now_ms(), key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id);
        if (!requeued) return from_sqlite(requeued);
        if (c.changes() == 0) return std::nullopt;
        auto text = row_mapping::optional_row<std::optional<std::string>>(
            c, std::string("SELECT response_text FROM channel_message_deliveries WHERE ") + kKeyMatch, key.expert_id,
            key.bot.channel, key.bot.external_bot_id, key.delivery_id);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return std::nullopt;
        return std::move(**text);
    });
}

StoreResult<std::vector<ChannelAttachment>> channel_reply_attachments(const TaskStore& store,
                                                                      const ChannelDeliveryKey& key) {
    return store.read([&key](sqlite::Connection& c) -> StoreResult<std::vector<ChannelAttachment>> {
        auto json = row_mapping::optional_row<std::string>(
            c,
            "SELECT a.attachments_json FROM channel_delivery_assets a "
            "JOIN channel_message_deliveries d ON d.expert_id=a.expert_id AND d.channel=a.channel "
            "AND d.external_bot_id=a.external_bot_id AND d.delivery_id=a.delivery_id "
            "WHERE d.expert_id=?1 AND d.channel=?2 AND d.external_bot_id=?3 AND d.delivery_id=?4",
            key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id);
        if (!json) return std::unexpected(std::move(json.error()));
        if (!*json) return std::vector<ChannelAttachment>{};
        auto attachments = json_record::from_text<std::vector<ChannelAttachment>>(**json);
        if (!attachments) return invalid_task("渠道附件记录损坏");
        return std::move(*attachments);
    });
}

StoreResult<std::vector<FailedChannelDelivery>> failed_channel_deliveries(const TaskStore& store,
                                                                          std::string_view expert_id) {
    return row_mapping::all_rows<FailedChannelDelivery>(
        store,
        "SELECT expert_id,delivery_id,response_text,updated_at_ms FROM channel_message_deliveries "
        "WHERE expert_id=?1 AND status='failed' AND response_text IS NOT NULL "
        "ORDER BY updated_at_ms DESC LIMIT 100",
        expert_id);
}

}  // namespace nuvra::channel_delivery_rows
