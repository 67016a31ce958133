#include "store/channel_binding_rows.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/text.hpp"

namespace nuvra {

TaskStoreError row_mapping::UnknownName<ChannelKind>::error(const std::string& stored) {
    return TaskStoreError::database(text::fill("unknown channel: {}", stored));
}

namespace channel_binding_rows {
namespace {

using task_engine::Begin;
using task_engine::in_transaction;

const std::string kSelectBinding =
    fmt::format("SELECT {} FROM channel_bot_bindings WHERE expert_id=?1", kBindingColumns);

constexpr std::string_view kBindingColumnsOfB =
    "b.expert_id, b.channel, b.external_bot_id, b.display_name, b.status, b.last_error, b.created_at_ms, "
    "b.updated_at_ms";

const std::string kSelectActiveBinding = fmt::format(
    "SELECT {} FROM channel_bot_bindings b JOIN experts e ON e.id=b.expert_id "
    "WHERE b.expert_id=?1 AND e.lifecycle='active'",
    kBindingColumnsOfB);
const std::string kListBindings =
    fmt::format("SELECT {} FROM channel_bot_bindings ORDER BY created_at_ms, expert_id", kBindingColumns);

}  // namespace

StoreResult<std::optional<ChannelBindingRecord>> channel_binding(const TaskStore& store, std::string_view expert_id) {
    return row_mapping::optional_row<ChannelBindingRecord>(store, kSelectBinding, expert_id);
}

StoreResult<void> ensure_bot_available(sqlite::Connection& c, const SaveChannelBindingRequest& request) {
    auto name = row_mapping::optional_row<std::string>(
        c,
        "SELECT e.name FROM channel_bot_bindings b JOIN experts e ON e.id=b.expert_id "
        "WHERE b.channel=?1 AND b.external_bot_id=?2 AND b.expert_id<>?3 LIMIT 1",
        channel_name(request.channel), text::trim(request.external_bot_id), request.expert_id);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!*name) return {};
    return invalid_task(text::fill("该机器人已绑定到“{}”，请先在该员工处解绑，或使用新的机器人。", **name));
}

StoreResult<std::optional<ChannelBindingRecord>> active_channel_binding(const TaskStore& store,
                                                                        std::string_view expert_id) {
    return row_mapping::optional_row<ChannelBindingRecord>(store, kSelectActiveBinding, expert_id);
}

StoreResult<std::vector<ChannelBindingRecord>> list_channel_bindings(const TaskStore& store) {
    return row_mapping::all_rows<ChannelBindingRecord>(store, kListBindings);
}

StoreResult<void> ensure_channel_bot_available(const TaskStore& store,
                                               const SaveChannelBindingRequest& request) {
    return store.read([&request](sqlite::Connection& c) { return ensure_bot_available(c, request); });
}

StoreResult<ChannelBindingRecord> save_channel_binding_metadata(const TaskStore& store,
                                                                const SaveChannelBindingRequest& request) {
    SaveChannelBindingRequest r = request;
    r.secret.clear();  // never travels into the job
    return store.write([r = std::move(r)](sqlite::Connection& c) -> StoreResult<ChannelBindingRecord> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<ChannelBindingRecord> {
            auto lifecycle = row_mapping::optional_row<std::string>(c, "SELECT lifecycle FROM experts WHERE id=?1",
                                                                    r.expert_id);
            if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
            if (*lifecycle != "active") return invalid_task("only active employees can bind a channel bot");
            if (auto available = ensure_bot_available(c, r); !available)
                return std::unexpected(available.error());

            auto saved = c.run(
                "INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                "last_error, created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, 'disconnected', NULL, ?5, "
                "?5) "
                "ON CONFLICT(expert_id) DO UPDATE SET channel=excluded.channel, "
                "external_bot_id=excluded.external_bot_id, display_name=excluded.display_name, "
                "status='disconnected', last_error=NULL, updated_at_ms=excluded.updated_at_ms",
                r.expert_id, channel_name(r.channel), text::trim(r.external_bot_id),
                text::trim(r.display_name), clock::now_ms());
            if (!saved) return from_sqlite(saved);
            auto binding = row_mapping::optional_row<ChannelBindingRecord>(c, kSelectBinding, r.expert_id);
            if (!binding) return std::unexpected(std::move(binding.error()));
            if (!*binding) return std::unexpected(TaskStoreError::not_found("channel binding", r.expert_id));
            return std::move(**binding);
        });
    });
}

StoreResult<void> update_channel_binding_health(const TaskStore& store, std::string_view expert_id,
                                                bool connected) {
    return store.write([id = std::string(expert_id), connected](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(
            "UPDATE channel_bot_bindings SET status=?1, last_error=?2, updated_at_ms=?3 WHERE expert_id=?4",
            connected ? "connected" : "error",
            connected ? std::nullopt : std::optional<std::string_view>(kUnhealthyBindingError),
            clock::now_ms(), id);
        if (!done) return from_sqlite(done);
        return {};
    });
}

StoreResult<bool> delete_channel_binding_metadata(const TaskStore& store, std::string_view expert_id) {
    return store.write([id = std::string(expert_id)](sqlite::Connection& c) -> StoreResult<bool> {
        auto done = c.run("DELETE FROM channel_bot_bindings WHERE expert_id=?1", id);
        if (!done) return from_sqlite(done);
        return c.changes() > 0;
    });
}

}  // namespace channel_binding_rows
}  // namespace nuvra
