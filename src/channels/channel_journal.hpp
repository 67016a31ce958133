#pragma once

// The journal of what the bot sidecars report. A received message becomes a pending row of
// channel_event_journal, kept with the bot that received it, so it survives until a page claims it:
// across restarts of the program and of its bot, whose next sidecar takes it over. Every other event
// waits in memory for the next drain, which also moves the binding health and the delivery states it
// reports.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "store/channel_delivery_rows.hpp"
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
    // The bot of the generation, for settling the delivery events (not sent to the page).
    ChannelBot bot;
    // A delivery event whose delivery is stored as it reported (not sent to the page).
    bool settled = false;
    // A failed delivery whose reply is owed to its bot (not sent to the page).
    bool owed = false;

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
// A message the bot could not take (its platform sent something unreadable); the payload says which and why.
inline constexpr std::string_view kSkipped = "message.skipped";
}  // namespace channel_events

// The reply a turn cut by the program's end keeps: it is not run again, and is listed among the failed
// deliveries, to be resent to the sender by hand.
inline constexpr std::string_view kCutByProgramEnd =
    "任务处理失败：电脑端程序在处理这条消息时停止运行，本次渠道任务已停止，未自动重试，请重新发送。";

// The claim a page holds on the turn of a journaled message while it runs it (a task claim, see
// store/task_claims): "channel-turn-" and the journal id.
std::string channel_turn_claim(std::int64_t journal_id);

// A reply that went out through a bot: the expert whose delivery it is (perhaps not the one the bot
// serves now) and the message id.
struct BotReply {
    std::string expert_id;
    std::string delivery_id;

    bool operator==(const BotReply&) const = default;

    static constexpr auto row_fields() { return std::tuple{&BotReply::expert_id, &BotReply::delivery_id}; }
};

// The generation each expert's running sidecar holds.
using RunningGenerations = std::map<std::string, std::uint64_t, std::less<>>;

class ChannelJournal {
public:
    // Takes a clone of the store's write handle. Messages still pending from an earlier process stay
    // pending, for the next sidecar of their bot (a row kept from before the bot was recorded takes the
    // bot its expert is bound to). The deliveries that process left processing fail: a turn it cut
    // before its reply keeps kCutByProgramEnd as its reply, so that it is listed and can be resent; a
    // reply it sent and never saw confirmed is owed to its bot.
    static StoreResult<std::shared_ptr<ChannelJournal>> open(const TaskStore& store);

    // A checked sidecar event of `expert_id`'s generation, from `bot`. A received message is stored as a
    // pending row (its payload already rebuilt by the connector), unless the bot's message of that id is
    // known already, whichever expert the bot was bound to then: one pending is handed to this generation
    // (and this expert), one taken (it has a delivery) is not stored again, as a bot offers again what it
    // never heard back about. Anything else is kept for the next drain. A delivery's outcome is also
    // stored at once, so that a confirmed reply stays delivered whether or not a page drains it (one not
    // stored is tried again by the drain, and the error answered); a failure `owed` leaves the reply owed
    // to its bot. True when the event's delivery is stored as delivered: no resend of it comes, and a
    // message of that id is done with.
    StoreResult<bool> record(std::string_view expert_id, std::uint64_t generation, std::string_view event_type,
                             nlohmann::json payload, const ChannelBot& bot = {}, bool owed = false);

    // The events kept in memory, then the pending messages of running generations (oldest first; a
    // message nobody claims comes again next time). Connection events update the binding's health and
    // delivery events settle their delivery on the way.
    StoreResult<std::vector<ChannelEvent>> drain(const TaskStore& store, const RunningGenerations& running);

    // Claims one pending message of that generation, received by `bot`: consumed, plus a processing
    // delivery of the bot under the message's id. False when the row is not pending for that expert and
    // generation, or when the bot's delivery of that id is already known (the row is consumed all the
    // same: that message was answered). A message offered again after its turn was cut takes up its
    // own delivery again.
    StoreResult<bool> begin(std::string_view expert_id, const ChannelBot& bot, std::uint64_t generation,
                            std::int64_t journal_id);

    // A generation of `bot` started: it takes over the bot's pending messages. Answers the bot's most
    // recently delivered replies (at most kConfirmedAtStart), whichever expert's they were, whose records
    // the bot may drop: a record whose forgetting an earlier sidecar or program never got to is dropped then.
    StoreResult<std::vector<BotReply>> generation_started(std::string_view expert_id, const ChannelBot& bot,
                                                          std::uint64_t generation);
    static constexpr int kConfirmedAtStart = 64;

    // A generation stopped: `unanswered` (the replies it was sent and never confirmed) fail and are owed
    // to their bot. Its pending messages wait for the bot's next generation.
    StoreResult<void> generation_stopped(const std::vector<ChannelDeliveryKey>& unanswered);

    // What the cut-turn pass needs of the program: the bot each running generation belongs to, and which
    // turn claims a live page holds.
    struct RunningBot {
        std::uint64_t generation = 0;
        ChannelBot bot;
    };
    using BotLookup = std::function<std::optional<RunningBot>(std::string_view expert_id)>;
    using ClaimLookup = std::function<std::set<std::string>(const std::vector<std::string>& claims)>;

    // Turns cut before they answered: a message taken in this process whose delivery is still processing
    // without a reply, `grace_ms` after it was taken, while no live page holds its turn's claim (the page
    // that ran it was reloaded or closed). Such a message is offered again to its bot's running generation,
    // its payload saying how often its turns were cut ("interruptions") and what the next page is to do
    // ("resume": "rerun" the first time, when its turn ran no tool but routing; "stop" otherwise, to tell
    // the sender). A fourth cut gives it up: the message interrupted, the delivery failed.
    StoreResult<void> offer_cut_turns(const TaskStore& store, const BotLookup& running, const ClaimLookup& held,
                                      std::int64_t grace_ms);

private:
    explicit ChannelJournal(SqliteWriteHandle writer) : writer_(std::move(writer)) {}

    // A message begun in this process and not known to be answered: `begun` numbers each begin, and
    // `interruptions` is how often its turns had been cut when it was begun.
    struct Taken {
        ChannelDeliveryKey key;
        std::int64_t taken_at_ms = 0;
        std::uint64_t begun = 0;
        int interruptions = 0;
    };
    // Drops the entry of `journal_id` if it is still the begin `listed` saw.
    void forget_taken(std::int64_t journal_id, const Taken& listed);

    SqliteWriteHandle writer_;
    std::mutex mutex_;
    std::deque<ChannelEvent> memory_;
    std::map<std::int64_t, Taken> taken_;
    std::uint64_t begins_ = 0;
};

}  // namespace nuvra
