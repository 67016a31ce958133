#include "channels/channel_journal.hpp"

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "store/channel_binding_rows.hpp"
#include "store/channel_delivery_rows.hpp"
#include "store/row_mapping.hpp"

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

// Health and delivery states that an event in memory reports.
StoreResult<void> settle(const TaskStore& store, const ChannelEvent& event) {
    using namespace channel_events;
    if (event.event_type == kReady || event.event_type == kError)
        return channel_binding_rows::update_channel_binding_health(store, event.expert_id, event.event_type == kReady);
    if (event.event_type == kCompleted || event.event_type == kFailed) {
        const auto delivery = event.payload.find("deliveryId");
        if (delivery == event.payload.end() || !delivery->is_string()) return {};
        return channel_delivery_rows::acknowledge_channel_reply(store, event.expert_id, delivery->get<std::string>(),
                                                                event.event_type == kCompleted);
    }
    return {};
}

}  // namespace

StoreResult<std::shared_ptr<ChannelJournal>> ChannelJournal::open(const TaskStore& store) {
    SqliteWriteHandle writer = store.write_handle();
    auto settled = writer.execute([](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<void> {
            if (auto done = run(c.run("UPDATE channel_event_journal SET state='interrupted' WHERE state='pending'"));
                !done)
                return done;
            return run(c.run("UPDATE channel_message_deliveries SET status='failed', updated_at_ms=?1 "
                                "WHERE status='processing'",
                                clock::now_ms()));
        });
    });
    if (!settled) return std::unexpected(std::move(settled.error()));
    return std::shared_ptr<ChannelJournal>(new ChannelJournal(std::move(writer)));
}

StoreResult<void> ChannelJournal::record(std::string_view expert_id, std::uint64_t generation,
                                         std::string_view event_type, nlohmann::json payload) {
    if (event_type != channel_events::kReceived) {
        std::lock_guard lock(mutex_);
        memory_.push_back({std::nullopt, generation, std::string(expert_id), std::string(event_type), std::move(payload)});
        return {};
    }
    return writer_.execute([expert = std::string(expert_id), generation, type = std::string(event_type),
                            json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)](sqlite::Connection& c) -> StoreResult<void> {
        return run(c.run("INSERT INTO channel_event_journal(expert_id, generation, event_type, payload_json, state, "
                            "created_at_ms) VALUES(?1, ?2, ?3, ?4, 'pending', ?5)",
                            expert, static_cast<std::int64_t>(generation), type, json, clock::now_ms()));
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

StoreResult<bool> ChannelJournal::begin(std::string_view expert_id, std::uint64_t generation, std::int64_t journal_id) {
    return writer_.execute([expert = std::string(expert_id), generation = static_cast<std::int64_t>(generation),
                            journal_id](sqlite::Connection& c) -> StoreResult<bool> {
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<bool> {
            auto payload = row_mapping::optional_row<std::string>(
                c, "SELECT payload_json FROM channel_event_journal WHERE id=?1 AND expert_id=?2 AND generation=?3 "
                   "AND state='pending' AND event_type='message.received'",
                journal_id, expert, generation);
            if (!payload) return std::unexpected(std::move(payload.error()));
            if (!*payload) return false;
            if (auto consumed = run(c.run("UPDATE channel_event_journal SET state='consumed' WHERE id=?1", journal_id));
                !consumed)
                return std::unexpected(std::move(consumed.error()));
            const auto stored = json_record::parse_external(**payload);
            if (!stored) return false;
            const nlohmann::json& parsed = *stored;
            if (!parsed.is_object() || !parsed.contains("deliveryId") || !parsed["deliveryId"].is_string()) return false;
            const std::int64_t now = clock::now_ms();
            if (auto inserted = run(c.run("INSERT OR IGNORE INTO channel_message_deliveries(delivery_id, expert_id, "
                                             "status, response_text, created_at_ms, updated_at_ms) "
                                             "VALUES(?1, ?2, 'processing', NULL, ?3, ?3)",
                                             parsed["deliveryId"].get<std::string>(), expert, now));
                !inserted)
                return std::unexpected(std::move(inserted.error()));
            return c.changes() == 1;
        });
    });
}

StoreResult<void> ChannelJournal::generation_stopped(std::string_view expert_id, std::uint64_t generation,
                                                     const std::vector<std::string>& unanswered) {
    return writer_.execute([expert = std::string(expert_id), generation = static_cast<std::int64_t>(generation),
                            unanswered](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<void> {
            if (auto done = run(c.run("UPDATE channel_event_journal SET state='interrupted' "
                                         "WHERE expert_id=?1 AND generation=?2 AND state='pending'",
                                         expert, generation));
                !done)
                return done;
            const std::int64_t now = clock::now_ms();
            for (const std::string& delivery : unanswered)
                if (auto done = run(c.run("UPDATE channel_message_deliveries SET status='failed', updated_at_ms=?1 "
                                             "WHERE expert_id=?2 AND delivery_id=?3 AND status='processing'",
                                             now, expert, delivery));
                    !done)
                    return done;
            return {};
        });
    });
}

}  // namespace nuvra
