#pragma once

// Messaging-channel bot bindings: one row of channel_bot_bindings per expert, read, listed, saved,
// deleted, and kept with the health of its connection.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "store/row_mapping.hpp"
#include "store/sqlite.hpp"
#include "store/task_engine.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

// The messaging channels, stored and exchanged as "feishu", "dingtalk" and "wecom".
enum class ChannelKind : std::uint8_t { Feishu, Dingtalk, Wecom };

}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::ChannelKind> {
    static constexpr std::array<std::string_view, 3> names{"feishu", "dingtalk", "wecom"};
};

// A stored channel text the enum does not know: a Database error "unknown channel: {}".
template <>
struct nuvra::row_mapping::UnknownName<nuvra::ChannelKind> {
    static TaskStoreError error(const std::string& stored);
};

namespace nuvra {

inline std::string_view channel_name(ChannelKind channel) { return json_record::enum_name(channel); }

// One expert's bot binding. `status` is kept as stored.
struct ChannelBindingRecord {
    std::string expert_id;
    ChannelKind channel = ChannelKind::Feishu;
    std::string external_bot_id;
    std::string display_name;
    std::string status;
    std::optional<std::string> last_error;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(const ChannelBindingRecord&) const = default;

    static constexpr std::string_view record_name = "ChannelBindingRecord";
    static constexpr auto record_fields() {
        using json_record::field;
        using B = ChannelBindingRecord;
        return std::tuple{
            field("expertId", &B::expert_id),         field("channel", &B::channel),
            field("externalBotId", &B::external_bot_id), field("displayName", &B::display_name),
            field("status", &B::status),              field("lastError", &B::last_error),
            field("createdAtMs", &B::created_at_ms),  field("updatedAtMs", &B::updated_at_ms),
        };
    }
};

// The page's request to bind a bot. The store never writes the secret.
struct SaveChannelBindingRequest {
    std::string expert_id;
    ChannelKind channel = ChannelKind::Feishu;
    std::string external_bot_id;
    std::string display_name;
    std::string secret;

    bool operator==(const SaveChannelBindingRequest&) const = default;

    static constexpr std::string_view record_name = "SaveChannelBindingRequest";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = SaveChannelBindingRequest;
        return std::tuple{field("expertId", &R::expert_id), field("channel", &R::channel),
                          field("externalBotId", &R::external_bot_id), field("displayName", &R::display_name),
                          field("secret", &R::secret)};
    }
};

namespace channel_binding_rows {

// The last error of a binding whose connection failed.
inline constexpr std::string_view kUnhealthyBindingError = "渠道连接异常，请检查配置或重新连接。";

// The eight binding columns in record order, for every SELECT whose rows become ChannelBindingRecords.
inline constexpr std::string_view kBindingColumns =
    "expert_id, channel, external_bot_id, display_name, status, last_error, created_at_ms, updated_at_ms";

// The expert's binding, whatever the expert's lifecycle, or nothing.
StoreResult<std::optional<ChannelBindingRecord>> channel_binding(const TaskStore& store, std::string_view expert_id);
// The binding only while its expert is active.
StoreResult<std::optional<ChannelBindingRecord>> active_channel_binding(const TaskStore& store,
                                                                        std::string_view expert_id);
// Every binding, whatever its expert's lifecycle, oldest first, ties by expert id.
StoreResult<std::vector<ChannelBindingRecord>> list_channel_bindings(const TaskStore& store);
// ensure_bot_available as one read, before the bot secret is stored.
StoreResult<void> ensure_channel_bot_available(const TaskStore& store,
                                               const SaveChannelBindingRequest& request);
// Binds (or rebinds in place) an active expert's bot, status "disconnected"; returns the stored row.
// InvalidTask "only active employees can bind a channel bot" for a missing or inactive expert.
StoreResult<ChannelBindingRecord> save_channel_binding_metadata(const TaskStore& store,
                                                                const SaveChannelBindingRequest& request);
// "connected", or "error" with kUnhealthyBindingError. An expert without a binding is no error.
StoreResult<void> update_channel_binding_health(const TaskStore& store, std::string_view expert_id,
                                                bool connected);
// Whether a binding was deleted.
StoreResult<bool> delete_channel_binding_metadata(const TaskStore& store, std::string_view expert_id);

// Fails with InvalidTask "该机器人已绑定到“{}”，请先在该员工处解绑，或使用新的机器人。" (the other
// expert's name) when the request's channel and trimmed bot id are bound to another expert. Runs on the
// caller's connection and writes nothing.
StoreResult<void> ensure_bot_available(sqlite::Connection& connection,
                                       const SaveChannelBindingRequest& request);

}  // namespace channel_binding_rows
}  // namespace nuvra
