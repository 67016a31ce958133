#pragma once

// The journal of what the bot sidecars report. A received message becomes a pending row of
// channel_event_journal, so it survives until a page claims it; every other event waits in memory for
// the next drain, which also moves the binding health and the delivery states it reports.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "store/sqlite_writer.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// One event as the page drains it; `journal_id` only for journaled (received) messages.
struct ChannelEvent {
    std::optional<std::int64_t> journal_id;
    std::uint64_t generation = 0;
    std::string expert_id;
    std::string event_type;
    nlohmann::json payload;

    static constexpr std::string_view record_name = "ChannelEvent";
    static constexpr auto record_fields() {
        using json_record::field;
        using E = ChannelEvent;
        return std::tuple{field("journalId", &E::journal_id), field("generation", &E::generation),
                          field("expertId", &E::expert_id), field("eventType", &E::event_type),
                          field("payload", &E::payload)};
    }
};

namespace channel_events {
inline constexpr std::string_view kReady = "connection.ready";
inline constexpr std::string_view kError = "connection.error";
inline constexpr std::string_view kReceived = "message.received";
inline constexpr std::string_view kCompleted = "delivery.completed";
inline constexpr std::string_view kFailed = "delivery.failed";
}  // namespace channel_events

// The generation each expert's running sidecar holds.
using RunningGenerations = std::map<std::string, std::uint64_t, std::less<>>;

class ChannelJournal {
public:
    // Takes a clone of the store's write handle. Messages still pending from an earlier process become
    // interrupted and the deliveries it left processing fail.
    static StoreResult<std::shared_ptr<ChannelJournal>> open(const TaskStore& store);

    // A checked sidecar event of `expert_id`'s generation. A received message is stored as a pending row
    // (its payload already rebuilt by the connector); anything else is kept for the next drain.
    StoreResult<void> record(std::string_view expert_id, std::uint64_t generation, std::string_view event_type,
                             nlohmann::json payload);

    // The events kept in memory, then the pending messages of running generations (oldest first; a
    // message nobody claims comes again next time). Connection events update the binding's health and
    // delivery events settle their delivery on the way.
    StoreResult<std::vector<ChannelEvent>> drain(const TaskStore& store, const RunningGenerations& running);

    // Claims one pending message of that generation: consumed, plus a processing delivery under the
    // message's delivery id. False when the row is not pending for that expert and generation, or when
    // the delivery id is already known (the row is consumed all the same: that message was answered).
    StoreResult<bool> begin(std::string_view expert_id, std::uint64_t generation, std::int64_t journal_id);

    // A generation stopped: its pending messages become interrupted and `unanswered` (the replies it
    // was sent and never confirmed) fail.
    StoreResult<void> generation_stopped(std::string_view expert_id, std::uint64_t generation,
                                         const std::vector<std::string>& unanswered);

private:
    explicit ChannelJournal(SqliteWriteHandle writer) : writer_(std::move(writer)) {}

    SqliteWriteHandle writer_;
    std::mutex mutex_;
    std::deque<ChannelEvent> memory_;
};

}  // namespace nuvra
