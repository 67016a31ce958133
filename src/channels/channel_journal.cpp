#include "channels/channel_journal.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "store/channel_binding_rows.hpp"
#include "store/channel_delivery_rows.hpp"
#include "store/row_mapping.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {
namespace {

using task_engine::Begin;
using task_engine::in_transaction;

// A pending journal row as drain reads it.
struct PendingRow {
    std::int64_t id = 0;
    std::string expert_id;
    std::int64_t generation = 0;
    std::string event_type;
    std::string payload_json;

    static constexpr auto row_fields() {
        return std::tuple{&PendingRow::id, &PendingRow::expert_id, &PendingRow::generation, &PendingRow::event_type,
                          &PendingRow::payload_json};
    }
};

StoreResult<void> run(sqlite::Result<void> result) {
    if (!result) return from_sqlite(result);
    return {};
}

bool delivery_event(std::string_view event_type) {
    return event_type == channel_events::kCompleted || event_type == channel_events::kFailed;
}

// The delivery a delivery event reports on; nothing without a usable id.
std::optional<ChannelDeliveryKey> reported_delivery(std::string_view expert_id, const ChannelBot& bot,
                                                    const nlohmann::json& payload) {
    const auto delivery = payload.find("deliveryId");
    if (delivery == payload.end() || !delivery->is_string()) return std::nullopt;
    return ChannelDeliveryKey{std::string(expert_id), bot, delivery->get<std::string>()};
}

// Health and delivery states that an event in memory reports (a delivery only when recording could not).
StoreResult<void> settle(const TaskStore& store, const ChannelEvent& event) {
    using namespace channel_events;
    if (event.event_type == kReady || event.event_type == kError)
        return channel_binding_rows::update_channel_binding_health(store, event.expert_id, event.event_type == kReady);
    if (delivery_event(event.event_type) && !event.settled) {
        const auto delivery = reported_delivery(event.expert_id, event.bot, event.payload);
        if (!delivery) return {};
        if (event.owed) return channel_delivery_rows::owe_channel_reply(store, *delivery);
        return channel_delivery_rows::acknowledge_channel_reply(store, *delivery, event.event_type == kCompleted);
    }
    return {};
}

// How often a message's turns may be cut before it is given up.
constexpr int kMaxInterruptions = 3;

// How often a stored message's turns were cut, as its payload says.
int interruptions_of(const nlohmann::json& message) {
    const auto found = message.find("interruptions");
    return found != message.end() && found->is_number_integer() ? found->get<int>() : 0;
}

}  // namespace

std::string channel_turn_claim(std::int64_t journal_id) { return fmt::format("channel-turn-{}", journal_id); }

StoreResult<std::shared_ptr<ChannelJournal>> ChannelJournal::open(const TaskStore& store) {
    SqliteWriteHandle writer = store.write_handle();
    auto opened = writer.execute([](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<void> {
            // Generations count from 1 again in this process: a pending message waits for the first of
            // its bot's (see generation_started), whatever number it had.
            for (const char* statement :
                 {"UPDATE channel_event_journal SET generation=0 WHERE state='pending'",
                  "UPDATE channel_event_journal AS j SET channel=b.channel, external_bot_id=b.external_bot_id "
                  "FROM channel_bot_bindings AS b WHERE b.expert_id=j.expert_id AND j.state='pending' "
                  "AND j.channel='' AND j.external_bot_id=''"})
                if (auto done = run(c.run(statement)); !done) return done;
            const std::int64_t now = clock::now_ms();
            if (auto done = run(c.run("UPDATE channel_message_deliveries SET status='failed', response_text=?1, "
                                         "updated_at_ms=?2 WHERE status='processing' AND response_text IS NULL",
                                         kCutByProgramEnd, now));
                !done)
                return done;
            // A reply sent and never confirmed: owed to its bot, however many restarts come before it is
            // connected again.
            return run(c.run("UPDATE channel_message_deliveries SET status='failed', owed=1, updated_at_ms=?1 "
                             "WHERE status='processing'",
                             now));
        });
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::shared_ptr<ChannelJournal>(new ChannelJournal(std::move(writer)));
}

StoreResult<bool> ChannelJournal::record(std::string_view expert_id, std::uint64_t generation,
                                         std::string_view event_type, nlohmann::json payload, const ChannelBot& bot,
                                         bool owed) {
    owed = owed && event_type == channel_events::kFailed;
    if (event_type != channel_events::kReceived) {
        StoreResult<bool> stored = false;
        if (delivery_event(event_type))
            if (auto delivery = reported_delivery(expert_id, bot, payload))
                stored = writer_.execute([key = std::move(*delivery),
                                          delivered = event_type == channel_events::kCompleted,
                                          owed](sqlite::Connection& c) -> StoreResult<bool> {
                    if (auto done = owed ? channel_delivery_rows::owe_channel_reply(c, key)
                                         : channel_delivery_rows::acknowledge_channel_reply(c, key, delivered);
                        !done)
                        return std::unexpected(std::move(done.error()));
                    if (!delivered) return false;
                    auto status = row_mapping::optional_row<std::string>(
                        c, "SELECT status FROM channel_message_deliveries WHERE expert_id=?1 AND channel=?2 "
                           "AND external_bot_id=?3 AND delivery_id=?4",
                        key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id);
                    if (!status) return std::unexpected(std::move(status.error()));
                    return *status == "completed";
                });
        const bool settled = delivery_event(event_type) && stored.has_value();
        std::lock_guard lock(mutex_);
        memory_.push_back({std::nullopt, generation, std::string(expert_id), std::string(event_type), std::move(payload),
                           bot, settled, owed});
        return stored;
    }
    const auto id = payload.find("deliveryId");
    std::optional<std::string> delivery;
    if (id != payload.end() && id->is_string()) delivery = id->get<std::string>();
    return writer_.execute([expert = std::string(expert_id), bot, delivery = std::move(delivery),
                            generation = static_cast<std::int64_t>(generation), type = std::string(event_type),
                            json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)](
                               sqlite::Connection& c) -> StoreResult<bool> {
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<bool> {
            if (delivery) {
                // The message is the bot's, whichever expert it is bound to now: one taken already (begun,
                // answered or given up, by this expert or by one the bot was bound to before) is the bot
                // sending it again. One whose reply is stored as delivered is done with.
                auto taken = channel_delivery_rows::bot_message_status(c, bot, *delivery);
                if (!taken) return std::unexpected(std::move(taken.error()));
                if (*taken) return **taken == "completed";
                // Stored and not taken yet: it waits for this generation, and is this expert's now when the
                // bot was bound to another meanwhile (with the files this sidecar took again).
                if (auto handed = run(c.run("UPDATE channel_event_journal SET generation=max(generation, ?5), "
                                               "payload_json=CASE WHEN expert_id=?1 THEN payload_json ELSE ?6 END, "
                                               "expert_id=?1 "
                                               "WHERE state='pending' AND event_type='message.received' "
                                               "AND channel=?2 AND external_bot_id=?3 "
                                               "AND json_extract(payload_json, '$.deliveryId')=?4",
                                               expert, bot.channel, bot.external_bot_id, *delivery, generation, json));
                    !handed)
                    return std::unexpected(std::move(handed.error()));
                if (c.changes() > 0) return false;
            }
            if (auto inserted = run(c.run("INSERT INTO channel_event_journal(expert_id, generation, event_type, "
                                             "payload_json, state, created_at_ms, channel, external_bot_id) "
                                             "VALUES(?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7)",
                                             expert, generation, type, json, clock::now_ms(), bot.channel,
                                             bot.external_bot_id));
                !inserted)
                return std::unexpected(std::move(inserted.error()));
            return false;
        });
    });
}

StoreResult<std::vector<ChannelEvent>> ChannelJournal::drain(const TaskStore& store, const RunningGenerations& running) {
    std::deque<ChannelEvent> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(memory_);
    }
    std::vector<ChannelEvent> events;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (auto settled = settle(store, taken[i]); !settled) {
            // What was not handed out yet waits for the next drain, in its order.
            std::lock_guard lock(mutex_);
            memory_.insert(memory_.begin(), taken.begin() + static_cast<std::ptrdiff_t>(i), taken.end());
            return std::unexpected(std::move(settled.error()));
        }
        events.push_back(std::move(taken[i]));
    }
    auto pending = writer_.execute([](sqlite::Connection& c) -> StoreResult<std::vector<PendingRow>> {
        return row_mapping::all_rows<PendingRow>(
            c, "SELECT id, expert_id, generation, event_type, payload_json FROM channel_event_journal "
               "WHERE state='pending' ORDER BY id");
    });
    if (!pending) return std::unexpected(std::move(pending.error()));
    for (PendingRow& row : *pending) {
        const auto holder = running.find(row.expert_id);
        if (holder == running.end() || static_cast<std::int64_t>(holder->second) != row.generation) continue;
        auto payload = json_record::parse_external(row.payload_json);
        events.push_back({row.id, static_cast<std::uint64_t>(row.generation), std::move(row.expert_id),
                          std::move(row.event_type), payload ? std::move(*payload) : nlohmann::json::object()});
    }
    return events;
}

StoreResult<bool> ChannelJournal::begin(std::string_view expert_id, const ChannelBot& bot, std::uint64_t generation,
                                        std::int64_t journal_id) {
    using Begun = std::pair<std::string, int>;  // the delivery id and the interruptions so far
    auto begun = writer_.execute([expert = std::string(expert_id), bot, generation = static_cast<std::int64_t>(generation),
                                  journal_id](sqlite::Connection& c) -> StoreResult<std::optional<Begun>> {
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<std::optional<Begun>> {
            auto payload = row_mapping::optional_row<std::string>(
                c, "SELECT payload_json FROM channel_event_journal WHERE id=?1 AND expert_id=?2 AND generation=?3 "
                   "AND state='pending' AND event_type='message.received'",
                journal_id, expert, generation);
            if (!payload) return std::unexpected(std::move(payload.error()));
            if (!*payload) return std::nullopt;
            if (auto consumed = run(c.run("UPDATE channel_event_journal SET state='consumed' WHERE id=?1", journal_id));
                !consumed)
                return std::unexpected(std::move(consumed.error()));
            const auto stored = json_record::parse_external(**payload);
            if (!stored) return std::nullopt;
            const nlohmann::json& parsed = *stored;
            if (!parsed.is_object() || !parsed.contains("deliveryId") || !parsed["deliveryId"].is_string())
                return std::nullopt;
            std::string delivery = parsed["deliveryId"].get<std::string>();
            const std::int64_t now = clock::now_ms();
            if (auto inserted = run(c.run("INSERT OR IGNORE INTO channel_message_deliveries(expert_id, channel, "
                                             "external_bot_id, delivery_id, status, response_text, created_at_ms, "
                                             "updated_at_ms) VALUES(?1, ?2, ?3, ?4, 'processing', NULL, ?5, ?5)",
                                             expert, bot.channel, bot.external_bot_id, delivery, now));
                !inserted)
                return std::unexpected(std::move(inserted.error()));
            if (c.changes() == 1) return Begun{std::move(delivery), interruptions_of(parsed)};
            // Offered again after its turn was cut: its own delivery, still without a reply, goes on.
            if (!parsed.contains("interruptions")) return std::nullopt;
            if (auto resumed = run(c.run("UPDATE channel_message_deliveries SET updated_at_ms=?1 WHERE expert_id=?2 "
                                            "AND channel=?3 AND external_bot_id=?4 AND delivery_id=?5 "
                                            "AND status='processing' AND response_text IS NULL",
                                            now, expert, bot.channel, bot.external_bot_id, delivery));
                !resumed)
                return std::unexpected(std::move(resumed.error()));
            if (c.changes() == 1) return Begun{std::move(delivery), interruptions_of(parsed)};
            return std::nullopt;
        });
    });
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (!*begun) return false;
    std::lock_guard lock(mutex_);
    taken_.insert_or_assign(journal_id, Taken{ChannelDeliveryKey{std::string(expert_id), bot, std::move((*begun)->first)},
                                              clock::now_ms(), ++begins_, (*begun)->second});
    return true;
}

void ChannelJournal::forget_taken(std::int64_t journal_id, const Taken& listed) {
    std::lock_guard lock(mutex_);
    const auto found = taken_.find(journal_id);
    if (found != taken_.end() && found->second.begun == listed.begun) taken_.erase(found);
}

StoreResult<std::vector<BotReply>> ChannelJournal::generation_started(std::string_view expert_id,
                                                                       const ChannelBot& bot,
                                                                       std::uint64_t generation) {
    const auto number = static_cast<std::int64_t>(generation);
    return writer_.execute([expert = std::string(expert_id), bot, generation = number](
                               sqlite::Connection& c) -> StoreResult<std::vector<BotReply>> {
        if (auto done = run(c.run("UPDATE channel_event_journal SET generation=?4 WHERE state='pending' "
                                     "AND expert_id=?1 AND channel=?2 AND external_bot_id=?3 AND generation<?4",
                                     expert, bot.channel, bot.external_bot_id, generation));
            !done)
            return std::unexpected(std::move(done.error()));
        return row_mapping::all_rows<BotReply>(
            c, "SELECT expert_id, delivery_id FROM channel_message_deliveries WHERE channel=?1 "
               "AND external_bot_id=?2 AND status='completed' ORDER BY updated_at_ms DESC LIMIT ?3",
            bot.channel, bot.external_bot_id, kConfirmedAtStart);
    });
}

StoreResult<void> ChannelJournal::generation_stopped(const std::vector<ChannelDeliveryKey>& unanswered) {
    if (unanswered.empty()) return {};
    return writer_.execute([unanswered](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<void> {
            for (const ChannelDeliveryKey& delivery : unanswered)
                if (auto done = channel_delivery_rows::owe_channel_reply(c, delivery); !done) return done;
            return {};
        });
    });
}

StoreResult<void> ChannelJournal::offer_cut_turns(const TaskStore& store, const BotLookup& running,
                                                  const ClaimLookup& held, std::int64_t grace_ms) {
    const std::int64_t now = clock::now_ms();
    std::vector<std::pair<std::int64_t, Taken>> due;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [journal_id, taken] : taken_)
            if (now - taken.taken_at_ms >= grace_ms) due.emplace_back(journal_id, taken);
    }
    if (due.empty()) return {};
    std::vector<std::string> claims;
    for (const auto& [journal_id, taken] : due) claims.push_back(channel_turn_claim(journal_id));
    const std::set<std::string> live = held(claims);

    for (const auto& [journal_id, taken] : due) {
        if (live.contains(channel_turn_claim(journal_id))) continue;
        auto unanswered = row_mapping::one_row<bool>(
            store,
            "SELECT EXISTS(SELECT 1 FROM channel_message_deliveries WHERE expert_id=?1 AND channel=?2 "
            "AND external_bot_id=?3 AND delivery_id=?4 AND status='processing' AND response_text IS NULL)",
            taken.key.expert_id, taken.key.bot.channel, taken.key.bot.external_bot_id, taken.key.delivery_id);
        if (!unanswered) return std::unexpected(std::move(unanswered.error()));
        if (!*unanswered) {
            forget_taken(journal_id, taken);
            continue;
        }
        // Only the bot that received the message can answer it; a bot down now is waited for.
        const auto bot = running(taken.key.expert_id);
        if (!bot) continue;
        const bool same_bot = bot->bot == taken.key.bot;
        auto ran = tool_rows::ran_tools_besides_routing(store, taken.key.expert_id, "channel-" + taken.key.delivery_id,
                                                        taken.taken_at_ms);
        if (!ran) return std::unexpected(std::move(ran.error()));
        // Only an offer puts a message back to pending, and each counts one more cut: a message that is not
        // consumed with the count it was begun with was offered by another pass meanwhile (and perhaps begun
        // again), and this pass leaves it alone.
        auto offered = writer_.execute([journal_id, key = taken.key, listed = taken.interruptions,
                                        generation = static_cast<std::int64_t>(bot->generation), same_bot, ran = *ran,
                                        now](sqlite::Connection& c) -> StoreResult<void> {
            return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<void> {
                auto payload = row_mapping::optional_row<std::string>(
                    c, "SELECT payload_json FROM channel_event_journal WHERE id=?1 AND state='consumed'", journal_id);
                if (!payload) return std::unexpected(std::move(payload.error()));
                if (!*payload) return {};
                auto parsed = json_record::parse_external(**payload);
                nlohmann::json message = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
                if (interruptions_of(message) != listed) return {};
                const int interruptions = listed + 1;
                if (!same_bot || interruptions > kMaxInterruptions) {
                    if (auto done = run(c.run("UPDATE channel_event_journal SET state='interrupted' WHERE id=?1",
                                                 journal_id));
                        !done)
                        return done;
                    return run(c.run("UPDATE channel_message_deliveries SET status='failed', updated_at_ms=?1 "
                                        "WHERE expert_id=?2 AND channel=?3 AND external_bot_id=?4 AND delivery_id=?5 "
                                        "AND status='processing' AND response_text IS NULL",
                                        now, key.expert_id, key.bot.channel, key.bot.external_bot_id, key.delivery_id));
                }
                message["interruptions"] = interruptions;
                message["resume"] = interruptions == 1 && !ran ? "rerun" : "stop";
                return run(c.run("UPDATE channel_event_journal SET state='pending', generation=?1, payload_json=?2 "
                                    "WHERE id=?3",
                                    generation, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                    journal_id));
            });
        });
        if (!offered) return std::unexpected(std::move(offered.error()));
        forget_taken(journal_id, taken);
    }
    return {};
}

}  // namespace nuvra
