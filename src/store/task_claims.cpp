#include "store/task_claims.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kNoPageText = "pageId must not be empty";

// A page or task id longer than any the program makes names nothing it holds: the call is refused before
// anything of it is kept, and the refusal shows the id by its beginning.
std::optional<std::string> too_long_id(std::string_view page_id, const std::vector<std::string>& task_ids) {
    if (page_id.size() > ipc::PagePresence::kMaxPageId)
        return fmt::format("pageId too long (more than {} bytes): {}", ipc::PagePresence::kMaxPageId,
                           json_record::shown_plain(page_id));
    for (const std::string& task_id : task_ids)
        if (task_id.size() > ipc::kLongestTaskId)
            return fmt::format("task id too long (more than {} bytes): {}", ipc::kLongestTaskId,
                               json_record::shown_plain(task_id));
    return std::nullopt;
}

// Where this run's generations start: anywhere below 2^52, so that they stay exact in the page's
// numbers however many are given, and so that one kept from an earlier run is almost surely no
// generation of this one.
std::int64_t first_generation() {
    std::uint32_t seed = 0;
    if (auto bytes = crypto::random_bytes(sizeof seed); bytes && bytes->size() == sizeof seed)
        std::memcpy(&seed, bytes->data(), sizeof seed);
    else
        seed = static_cast<std::uint32_t>(clock::now_ms());
    return static_cast<std::int64_t>(seed) << 20;
}

}  // namespace

TaskClaims::TaskClaims()
    : TaskClaims(process::development_milliseconds("NUVRA_DEV_TASK_CLAIM_LEASE_MS", std::chrono::milliseconds(100),
                                                   kLease)
                     .value_or(kLease)) {}

TaskClaims::TaskClaims(std::chrono::milliseconds lease)
    : lease_(lease), first_generation_(first_generation()), last_generation_(first_generation_) {}

bool TaskClaims::of_this_run(std::int64_t generation) const {
    return generation > first_generation_ && generation <= last_generation_;
}

bool TaskClaims::alive(const std::string& page_id, std::int64_t now) const {
    const auto found = pages_.find(page_id);
    return found != pages_.end() && (found->second.streams > 0 || found->second.seen_ms + lease_.count() > now);
}

bool TaskClaims::held_by_other(const std::string& task_id, std::string_view page_id, std::int64_t now) const {
    const auto found = claims_.find(task_id);
    return found != claims_.end() && !found->second.page.empty() && found->second.page != page_id &&
           alive(found->second.page, now);
}

bool TaskClaims::holder_streams(const std::string& task_id) const {
    const auto claim = claims_.find(task_id);
    if (claim == claims_.end()) return false;
    const auto holder = pages_.find(claim->second.page);
    return holder != pages_.end() && holder->second.streams > 0;
}

void TaskClaims::forget_gone(std::int64_t now) {
    const std::int64_t keep = std::chrono::duration_cast<std::chrono::milliseconds>(kKeepReleased).count();
    for (auto& [task, claim] : claims_)
        if (!claim.page.empty() && !alive(claim.page, now)) claim.page.clear();
    std::erase_if(claims_, [&](const auto& claim) { return claim.second.page.empty() && claim.second.held_ms + keep < now; });
    std::erase_if(pages_, [&](const auto& page) { return !alive(page.first, now); });
}

const ipc::CallClaim* TaskClaims::stale(const ipc::CallClaim& claim) const {
    const ipc::CallClaim* at = &claim;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        const auto found = claims_.find(at->task_id);
        if (found == claims_.end() || found->second.generation != at->generation) return at;
        if (!found->second.parent) return nullptr;
        at = &*found->second.parent;
    }
    return at;
}

void TaskClaims::touch_chain(const std::string& task_id, std::int64_t now) {
    const auto found = claims_.find(task_id);
    if (found == claims_.end()) return;
    found->second.held_ms = now;
    std::optional<ipc::CallClaim> parent = found->second.parent;
    for (int depth = 0; parent && depth < kMaxDepth; ++depth) {
        const auto above = claims_.find(parent->task_id);
        if (above == claims_.end() || above->second.generation != parent->generation) return;
        above->second.held_ms = std::max(above->second.held_ms, now);
        parent = above->second.parent;
    }
}

std::expected<TaskClaimRenewal, std::string> TaskClaims::renew(std::string_view page_id,
                                                               const std::vector<std::string>& task_ids,
                                                               const std::map<std::string, std::int64_t>& generations,
                                                               const std::map<std::string, ipc::CallClaim>& parents,
                                                               const std::vector<std::string>& ended) {
    if (page_id.empty()) return std::unexpected(std::string(kNoPageText));
    if (auto refused = too_long_id(page_id, task_ids)) return std::unexpected(std::move(*refused));
    const std::int64_t now = clock::monotonic_ms();
    TaskClaimRenewal renewal{.lease_ms = lease_.count(),
                             .held_elsewhere = {},
                             .lost = {},
                             .generations = {},
                             .from_earlier_run = {},
                             .unknown_to_this_run = {}};
    // A renewal may take tasks over: it waits for a write being stored under a generation it replaces.
    std::lock_guard gate(store_gate_);
    std::lock_guard lock(mutex_);
    const std::string page(page_id);
    pages_[page].seen_ms = now;
    forget_gone(now);
    for (auto& [task, claim] : claims_)
        if (claim.page == page && std::ranges::find(task_ids, task) == task_ids.end()) claim.page.clear();
    for (const std::string& task_id : task_ids) {
        const auto named = generations.find(task_id);
        const auto found = claims_.find(task_id);
        if (named != generations.end()) {
            // Held under a generation of an earlier run: nothing of this run can be said of it.
            if (!of_this_run(named->second)) {
                renewal.from_earlier_run.push_back(task_id);
                continue;
            }
            // Held before under that generation: it goes on only if nobody took it, or the claim it was
            // made under, over since.
            if (found == claims_.end() || stale({task_id, named->second})) {
                renewal.lost.push_back(task_id);
                continue;
            }
            found->second.page = page;
            touch_chain(task_id, now);
            renewal.generations.emplace(task_id, found->second.generation);
            continue;
        }
        // Made under the claim of a turn: only while that claim is current.
        const auto parent = parents.find(task_id);
        if (parent != parents.end() && !of_this_run(parent->second.generation)) {
            renewal.from_earlier_run.push_back(task_id);
            continue;
        }
        if (parent != parents.end() && (parent->second.task_id == task_id || stale(parent->second))) {
            renewal.lost.push_back(task_id);
            continue;
        }
        const bool run_ended = std::ranges::find(ended, task_id) != ended.end();
        if (held_by_other(task_id, page, now) && (!run_ended || holder_streams(task_id))) {
            renewal.held_elsewhere.push_back(task_id);
            continue;
        }
        // The page that held it last asks again (its reload, which goes on as it): it goes on under the
        // generation it had, and what that page's earlier load still has under way in the program goes on
        // storing its work.
        if (found != claims_.end() && found->second.last_page == page && !stale({task_id, found->second.generation})) {
            found->second.page = page;
            if (parent != parents.end()) found->second.parent = parent->second;
            touch_chain(task_id, now);
            renewal.generations.emplace(task_id, found->second.generation);
            continue;
        }
        // Taken over: whatever worked under the generation before works under it no more.
        if (found == claims_.end()) renewal.unknown_to_this_run.push_back(task_id);
        Claim& claim = claims_[task_id];
        claim = Claim{.page = page,
                      .last_page = page,
                      .generation = ++last_generation_,
                      .held_ms = now,
                      .parent = parent != parents.end() ? std::optional(parent->second) : std::nullopt};
        touch_chain(task_id, now);
        renewal.generations.emplace(task_id, claim.generation);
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

std::optional<std::string> TaskClaims::refusal_locked(std::span<const ipc::CallClaim> claims) const {
    // A page loaded before the program started again is told so, whatever became of its tasks since.
    for (const ipc::CallClaim& call : claims)
        if (!of_this_run(call.generation)) return std::string(ipc::kClaimOfEarlierRunText) + call.task_id;
    // The claim named is the one taken over: the task's own, or the turn's it was made under.
    for (const ipc::CallClaim& call : claims)
        if (const ipc::CallClaim* taken = stale(call)) return std::string(ipc::kClaimTakenOverText) + taken->task_id;
    return std::nullopt;
}

std::optional<std::string> TaskClaims::refusal(std::span<const ipc::CallClaim> claims) {
    std::lock_guard lock(mutex_);
    return refusal_locked(claims);
}

std::optional<std::string> TaskClaims::while_current(std::span<const ipc::CallClaim> claims,
                                                     const std::function<void()>& write) {
    std::lock_guard gate(store_gate_);
    if (auto refused = refusal(claims)) return refused;
    write();
    return std::nullopt;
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
