#include "experts/copywriter/seed_retirement.hpp"

#include <algorithm>

#include "store/expert_rows.hpp"

namespace nuvra::copywriter_agent {

namespace {

constexpr std::string_view kDeleted = "deleted";

bool is_live(const ExpertRecord& expert) { return expert.lifecycle != kDeleted; }

}  // namespace

std::expected<std::optional<std::string>, std::string> retire_empty_seed_duplicate(const TaskStore& store,
                                                                                   MemoryPluginService& memory,
                                                                                   ChannelConnectorService& channels) {
    auto experts = expert_rows::list_experts(store);
    if (!experts) return std::unexpected(experts.error().display());

    const bool seed_present = std::ranges::any_of(
        *experts, [](const ExpertRecord& expert) { return expert.id == kSeedExpertId && is_live(expert); });

    std::optional<std::string> busy_copy;
    for (const ExpertRecord& expert : *experts) {
        if (!expert.id.starts_with(kCopyIdPrefix) || !is_live(expert)) continue;
        auto active = expert_rows::expert_has_owned_activity(store, expert.id);
        if (active && *active) {
            busy_copy = expert.id;
            break;
        }
    }
    if (!busy_copy || !seed_present) return std::nullopt;

    auto seed_active = expert_rows::expert_has_owned_activity(store, kSeedExpertId);
    if (!seed_active) return std::unexpected(seed_active.error().display());
    if (*seed_active) return std::nullopt;

    if (auto cleared = memory.clear_agent(kSeedExpertId); !cleared) return std::unexpected(cleared.error().display());
    if (auto stopped = channels.stop(kSeedExpertId); !stopped) return std::unexpected(std::move(stopped.error()));
    if (auto deleted = expert_rows::delete_expert_state(store, kSeedExpertId); !deleted)
        return std::unexpected(deleted.error().display());
    return busy_copy;
}

}  // namespace nuvra::copywriter_agent
