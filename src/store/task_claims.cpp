#include "store/task_claims.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/process.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kNoPageText = "pageId must not be empty";

}  // namespace

TaskClaims::TaskClaims()
    : TaskClaims(process::development_milliseconds("NUVRA_DEV_TASK_CLAIM_LEASE_MS", std::chrono::milliseconds(100),
                                                   kLease)
                     .value_or(kLease)) {}

bool TaskClaims::held_by_other(const std::string& task_id, std::string_view page_id, std::int64_t now) const {
    const auto found = claims_.find(task_id);
    return found != claims_.end() && found->second.page_id != page_id && found->second.expires_ms > now;
}

std::expected<TaskClaimRenewal, std::string> TaskClaims::renew(std::string_view page_id,
                                                               const std::vector<std::string>& task_ids) {
    if (page_id.empty()) return std::unexpected(std::string(kNoPageText));
    const std::int64_t now = clock::monotonic_ms();
    TaskClaimRenewal renewal{.lease_ms = lease_.count(), .held_elsewhere = {}};
    std::lock_guard lock(mutex_);
    std::erase_if(claims_, [&](const auto& entry) {
        const Claim& claim = entry.second;
        if (claim.expires_ms <= now) return true;
        return claim.page_id == page_id && std::ranges::find(task_ids, entry.first) == task_ids.end();
    });
    for (const std::string& task_id : task_ids) {
        if (held_by_other(task_id, page_id, now)) {
            renewal.held_elsewhere.push_back(task_id);
            continue;
        }
        claims_.insert_or_assign(task_id, Claim{std::string(page_id), now + lease_.count()});
    }
    return renewal;
}

std::expected<std::vector<std::string>, std::string> TaskClaims::held_elsewhere(
    std::string_view page_id, const std::vector<std::string>& task_ids) {
    if (page_id.empty()) return std::unexpected(std::string(kNoPageText));
    const std::int64_t now = clock::monotonic_ms();
    std::vector<std::string> held;
    std::lock_guard lock(mutex_);
    for (const std::string& task_id : task_ids)
        if (held_by_other(task_id, page_id, now)) held.push_back(task_id);
    return held;
}

}  // namespace nuvra
