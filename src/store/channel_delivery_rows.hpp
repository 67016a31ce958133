#pragma once

// The reply deliveries of inbound channel messages with the files each reply carries.
//
// A delivery is one inbound message of one expert's bot: the platform's message id is unique per bot at
// most, so a delivery is keyed by the expert, the bot (channel and bot id) and the message id. It moves
// processing -> completed or failed (acknowledge), processing -> failed and owed to its bot (owe: the bot
// was not there to take the reply, which goes out again by itself once that bot is connected, across any
// number of restarts), failed -> processing (requeue, only when it has a reply text; no longer owed), and
// gets its reply text and files once (prepare). A completed delivery never changes here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// One file of a channel reply; `kind` is the attachment's kind, passed on unchanged.
struct ChannelAttachment {
    std::string path;
    std::string kind;
    std::string name;

    bool operator==(const ChannelAttachment&) const = default;

    static constexpr std::string_view record_name = "ChannelAttachment";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("path", &ChannelAttachment::path), field("kind", &ChannelAttachment::kind),
                          field("name", &ChannelAttachment::name)};
    }
};

// The bot a delivery came through: the channel's name and the bot's id on it. A delivery kept from before
// deliveries were keyed by their bot carries the bot its expert was bound to then (empty texts for none).
struct ChannelBot {
    std::string channel;
    std::string external_bot_id;

    bool operator==(const ChannelBot&) const = default;

    static constexpr auto row_fields() { return std::tuple{&ChannelBot::channel, &ChannelBot::external_bot_id}; }
};

struct ChannelDeliveryKey {
    std::string expert_id;
    ChannelBot bot;
    std::string delivery_id;

    bool operator==(const ChannelDeliveryKey&) const = default;
};

// A failed delivery that has a reply to resend.
struct FailedChannelDelivery {
    std::string expert_id;
    std::string delivery_id;
    std::string response_text;
    std::int64_t updated_at_ms = 0;

    bool operator==(const FailedChannelDelivery&) const = default;

    static constexpr std::string_view record_name = "FailedChannelDelivery";
    static constexpr auto record_fields() {
        using json_record::field;
        using F = FailedChannelDelivery;
        return std::tuple{field("expertId", &F::expert_id), field("deliveryId", &F::delivery_id),
                          field("responseText", &F::response_text), field("updatedAtMs", &F::updated_at_ms)};
    }
};

namespace channel_delivery_rows {

inline constexpr std::size_t kMaxReplyAttachments = 32;
inline constexpr std::uintmax_t kMaxReplyAttachmentBytes = 125'829'120;  // 120 MiB, inclusive

// The files of the expert's assistant-message attachments, checked on disk (symbolic links followed):
// at most 32 ids; each must be a regular file of at most 120 MiB. The first failure ends the call.
StoreResult<std::vector<ChannelAttachment>> resolve_channel_attachments(const TaskStore& store,
                                                                        std::string_view expert_id,
                                                                        const std::vector<std::string>& attachment_ids);
// Stores the reply text and files of the expert's delivery that has none yet; true when the delivery is
// still processing (send now), false when it already failed (kept for a resend).
StoreResult<bool> prepare_channel_payload(const TaskStore& store, const ChannelDeliveryKey& key,
                                          std::string_view response_text,
                                          const std::vector<ChannelAttachment>& attachments);
// processing -> completed or failed; any other state is left alone without an error.
StoreResult<void> acknowledge_channel_reply(const TaskStore& store, const ChannelDeliveryKey& key, bool delivered);
// The same on a write connection (for the writer's own jobs).
StoreResult<void> acknowledge_channel_reply(sqlite::Connection& connection, const ChannelDeliveryKey& key,
                                            bool delivered);
// processing -> failed, owed to its bot; any other state is left alone without an error.
StoreResult<void> owe_channel_reply(const TaskStore& store, const ChannelDeliveryKey& key);
StoreResult<void> owe_channel_reply(sqlite::Connection& connection, const ChannelDeliveryKey& key);
// The failed deliveries with a reply that are owed to their bots, the longest owed first.
StoreResult<std::vector<ChannelDeliveryKey>> owed_channel_replies(const TaskStore& store);
// The state of the delivery of `bot`'s message `delivery_id`, whichever expert answered it (the bot has
// been bound to another since, perhaps, and that expert deleted); nothing when no expert has taken that
// message.
StoreResult<std::optional<std::string>> bot_message_status(sqlite::Connection& connection, const ChannelBot& bot,
                                                           std::string_view delivery_id);
// Keeps which bot messages the expert took, and in what state, before its deliveries are deleted with it
// (inside the caller's transaction): bot_message_status finds them after.
StoreResult<void> keep_taken_bot_messages(sqlite::Connection& connection, std::string_view expert_id);
// The bots of the expert's failed deliveries of `delivery_id` that have a reply, the latest first.
StoreResult<std::vector<ChannelBot>> failed_delivery_bots(const TaskStore& store, std::string_view expert_id,
                                                          std::string_view delivery_id);
// failed (with a reply) -> processing, no longer owed; the reply text to send again, or nothing when not
// requeued.
StoreResult<std::optional<std::string>> requeue_channel_delivery(const TaskStore& store, const ChannelDeliveryKey& key);
// The files stored with the reply; none when there is no assets row.
StoreResult<std::vector<ChannelAttachment>> channel_reply_attachments(const TaskStore& store,
                                                                      const ChannelDeliveryKey& key);
// The expert's failed deliveries that have a reply (of any bot it was bound to), most recently updated
// first, at most 100.
StoreResult<std::vector<FailedChannelDelivery>> failed_channel_deliveries(const TaskStore& store,
                                                                          std::string_view expert_id);

}  // namespace channel_delivery_rows
}  // namespace nuvra
