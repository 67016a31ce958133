#include "store/channel_binding_rows.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra::channel_binding_rows {
namespace {

const std::string kSelectBinding =
    fmt::format("SELECT {} FROM channel_bot_bindings WHERE expert_id=?1", kBindingColumns);

}  // namespace

StoreResult<ChannelBindingRecord> binding_from_row(const sqlite::Statement& row) {
    auto expert_id = row.get<std::string>(0);
    auto channel_text = row.get<std::string>(1);
    auto external_bot_id = row.get<std::string>(2);
    auto display_name = row.get<std::string>(3);
    auto status = row.get<std::string>(4);
    auto last_error = row.get<std::optional<std::string>>(5);
    auto created_at_ms = row.get<std::int64_t>(6);
    auto updated_at_ms = row.get<std::int64_t>(7);
    if (!expert_id) return failed(expert_id);
    if (!channel_text) return failed(channel_text);
    const auto channel = json_record::enum_from_name<ChannelKind>(*channel_text);
    if (!channel) return std::unexpected(TaskStoreError::database(text::fill("unknown channel: {}", *channel_text)));
    if (!external_bot_id) return failed(external_bot_id);
    if (!display_name) return failed(display_name);
    if (!status) return failed(status);
    if (!last_error) return failed(last_error);
    if (!created_at_ms) return failed(created_at_ms);
    if (!updated_at_ms) return failed(updated_at_ms);
    return ChannelBindingRecord{std::move(*expert_id),    *channel,
                                std::move(*external_bot_id), std::move(*display_name),
                                std::move(*status),       std::move(*last_error),
                                *created_at_ms,           *updated_at_ms};
}

StoreResult<std::optional<ChannelBindingRecord>> channel_binding(const TaskStore& store, std::string_view expert_id) {
    return store.read([expert_id](sqlite::Connection& c) -> StoreResult<std::optional<ChannelBindingRecord>> {
        auto stmt = c.cached(kSelectBinding);
        if (!stmt) return failed(stmt);
        stmt->bind(1, expert_id);
        auto row = stmt->step();
        if (!row) return failed(row);
        if (!*row) return std::nullopt;
        auto binding = binding_from_row(*stmt);
        if (!binding) return std::unexpected(std::move(binding.error()));
        return std::move(*binding);
    });
}

}  // namespace nuvra::channel_binding_rows
