#include "experts/copywriter/seed_retirement.hpp"

#include <algorithm>

#include "store/expert_rows.hpp"

namespace nuvra::copywriter_agent {

namespace {

constexpr std::string_view kDeleted = "deleted";

bool is_live(const ExpertRecord& expert) { return expert.lifecycle != kDeleted; }

// The first copy in use, when the seed is present and unused; read on the connection of the job that
// deletes the seed.
StoreResult<std::optional<std::string>> copy_justifying_retirement(sqlite::Connection& c) {
    auto experts = expert_rows::list_experts(c);
    if (!experts) return std::unexpected(std::move(experts.error()));

    const bool seed_present = std::ranges::any_of(
        *experts, [](const ExpertRecord& expert) { return expert.id == kSeedExpertId && is_live(expert); });

    std::optional<std::string> busy_copy;
    for (const ExpertRecord& expert : *experts) {
        if (!expert.id.starts_with(kCopyIdPrefix) || !is_live(expert)) continue;
        auto active = expert_rows::expert_has_owned_activity(c, expert.id);
        if (active && *active) {
            busy_copy = expert.id;
            break;
        }
    }
    if (!busy_copy || !seed_present) return std::nullopt;

    auto seed_active = expert_rows::expert_has_owned_activity(c, kSeedExpertId);
    if (!seed_active) return std::unexpected(std::move(seed_active.error()));
    if (*seed_active) return std::nullopt;
    return busy_copy;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> retire_empty_seed_duplicate(const TaskStore& store,
                                                                                   MemoryPluginService& memory,
                                                                                   ChannelConnectorService& channels) {
    auto retired = expert_rows::delete_expert_state_if(store, kSeedExpertId, copy_justifying_retirement);
    if (!retired) return std::unexpected(retired.error().display());
    if (!*retired) return std::nullopt;

    // The seed is deleted for good by now; its memories and its bot follow it, outside the writer.
    if (auto cleared = memory.clear_agent(kSeedExpertId); !cleared) return std::unexpected(cleared.error().display());
    if (auto stopped = channels.stop(kSeedExpertId); !stopped) return std::unexpected(std::move(stopped.error()));
    return std::move(*retired);
}

}  // namespace nuvra::copywriter_agent
