#pragma once

// Messaging-channel bot bindings as the store reads them: one row of channel_bot_bindings per expert.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_record.hpp"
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

namespace channel_binding_rows {

// The eight binding columns in record order, for every SELECT whose rows become ChannelBindingRecords.
inline constexpr std::string_view kBindingColumns =
    "expert_id, channel, external_bot_id, display_name, status, last_error, created_at_ms, updated_at_ms";

// Maps a row whose columns are kBindingColumns; an unknown channel text is a Database error
// "unknown channel: {}".
StoreResult<ChannelBindingRecord> binding_from_row(const sqlite::Statement& row);

// The expert's binding, whatever the expert's lifecycle, or nothing.
StoreResult<std::optional<ChannelBindingRecord>> channel_binding(const TaskStore& store, std::string_view expert_id);

}  // namespace channel_binding_rows
}  // namespace nuvra
