#pragma once

// Which page runs which task. A page that runs a turn claims its tasks here and renews the claims while it
// lives; another page opening the same conversation asks first, and only resumes or interrupts work whose
// page is gone (its claims lapsed or released). Pages are told apart by an id each page load makes for
// itself. Held in memory: a claim means nothing once the process that ran the page's work has ended.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"

namespace nuvra {

struct TaskClaimRenewal {
    // How long the claims last without another renewal.
    std::int64_t lease_ms = 0;
    // The tasks asked for that a live page other than the caller holds; they stay with that page.
    std::vector<std::string> held_elsewhere;

    static constexpr std::string_view record_name = "TaskClaimRenewal";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = TaskClaimRenewal;
        return std::tuple{field("leaseMs", &R::lease_ms), field("heldElsewhere", &R::held_elsewhere)};
    }
};

class TaskClaims {
  public:
    static constexpr std::chrono::milliseconds kLease{30'000};

    // A development build takes the lease from NUVRA_DEV_TASK_CLAIM_LEASE_MS.
    TaskClaims();
    explicit TaskClaims(std::chrono::milliseconds lease) : lease_(lease) {}

    std::chrono::milliseconds lease() const { return lease_; }

    // Makes `task_ids` the page's claims, each lasting a lease from now; the page's other claims end (an
    // empty list releases them all). A task that a live page other than `page_id` holds is not taken.
    std::expected<TaskClaimRenewal, std::string> renew(std::string_view page_id, const std::vector<std::string>& task_ids);

    // The tasks of `task_ids` that a live page other than `page_id` holds.
    std::expected<std::vector<std::string>, std::string> held_elsewhere(std::string_view page_id,
                                                                        const std::vector<std::string>& task_ids);

  private:
    struct Claim {
        std::string page_id;
        std::int64_t expires_ms = 0;
    };

    bool held_by_other(const std::string& task_id, std::string_view page_id, std::int64_t now) const;

    std::chrono::milliseconds lease_;
    std::mutex mutex_;
    std::map<std::string, Claim, std::less<>> claims_;
};

}  // namespace nuvra
