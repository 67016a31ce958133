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

bool TaskClaims::alive(const std::string& page_id, std::int64_t now) const {
    const auto found = pages_.find(page_id);
    return found != pages_.end() && (found->second.streams > 0 || found->second.seen_ms + lease_.count() > now);
}

bool TaskClaims::held_by_other(const std::string& task_id, std::string_view page_id, std::int64_t now) const {
    const auto found = claims_.find(task_id);
    return found != claims_.end() && found->second != page_id && alive(found->second, now);
}

void TaskClaims::forget_gone(std::int64_t now) {
    std::erase_if(claims_, [&](const auto& claim) { return !alive(claim.second, now); });
    std::erase_if(pages_, [&](const auto& page) { return !alive(page.first, now); });
}

std::expected<TaskClaimRenewal, std::string> TaskClaims::renew(std::string_view page_id,
                                                               const std::vector<std::string>& task_ids) {
    if (page_id.empty()) return std::unexpected(std::string(kNoPageText));
    const std::int64_t now = clock::monotonic_ms();
    TaskClaimRenewal renewal{.lease_ms = lease_.count(), .held_elsewhere = {}};
    std::lock_guard lock(mutex_);
    const std::string page(page_id);
    pages_[page].seen_ms = now;
    forget_gone(now);
    std::erase_if(claims_, [&](const auto& claim) {
        return claim.second == page && std::ranges::find(task_ids, claim.first) == task_ids.end();
    });
    for (const std::string& task_id : task_ids) {
        if (held_by_other(task_id, page, now)) {
            renewal.held_elsewhere.push_back(task_id);
            continue;
        }
        claims_.insert_or_assign(task_id, page);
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

void TaskClaims::opened(std::string_view page_id) {
    const std::int64_t now = clock::monotonic_ms();
    std::lock_guard lock(mutex_);
    Page& page = pages_[std::string(page_id)];
    ++page.streams;
    page.seen_ms = now;
}

void TaskClaims::closed(std::string_view page_id) {
    const std::int64_t now = clock::monotonic_ms();
    std::lock_guard lock(mutex_);
    const auto found = pages_.find(page_id);
    if (found == pages_.end()) return;
    found->second.streams = std::max(0, found->second.streams - 1);
    found->second.seen_ms = now;
}

}  // namespace nuvra
