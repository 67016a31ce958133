#pragma once

// Which page runs which task. A page that runs a turn claims its tasks here; another page opening the
// same conversation takes a task over only when no live page holds it, and one page at most gets it.
// A page is alive while its event stream is open (however seldom its timers run: a background tab's,
// a paused or frozen page's), and for a lease after its last renewal or its last stream's end; a page
// that follows no event stream (the window's) lives on its renewals alone. Pages are told apart by an
// id each page load makes for itself. Held in memory: a claim means nothing once the process that ran
// the page's work has ended.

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
#include "ipc/page_presence.hpp"

namespace nuvra {

struct TaskClaimRenewal {
    // How long the claims last without another renewal once the page's event stream has ended.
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

class TaskClaims final : public ipc::PagePresence {
  public:
    static constexpr std::chrono::milliseconds kLease{30'000};

    // A development build takes the lease from NUVRA_DEV_TASK_CLAIM_LEASE_MS.
    TaskClaims();
    explicit TaskClaims(std::chrono::milliseconds lease) : lease_(lease) {}

    std::chrono::milliseconds lease() const { return lease_; }

    // Makes `task_ids` the page's claims and renews its lease; the page's other claims end (an empty
    // list releases them all). A task that a live page other than `page_id` holds is not taken: it is
    // answered in `held_elsewhere`. One call is one step: of pages asking for the same free task at
    // once, exactly one gets it.
    std::expected<TaskClaimRenewal, std::string> renew(std::string_view page_id, const std::vector<std::string>& task_ids);

    // The tasks of `task_ids` that a live page other than `page_id` holds.
    std::expected<std::vector<std::string>, std::string> held_elsewhere(std::string_view page_id,
                                                                        const std::vector<std::string>& task_ids);

    // The page's event streams.
    void opened(std::string_view page_id) override;
    void closed(std::string_view page_id) override;

  private:
    struct Page {
        int streams = 0;
        // When it renewed, or its last stream ended (monotonic).
        std::int64_t seen_ms = 0;
    };

    bool alive(const std::string& page_id, std::int64_t now) const;
    bool held_by_other(const std::string& task_id, std::string_view page_id, std::int64_t now) const;
    // Forgets the claims of pages that are gone, and the pages that are gone.
    void forget_gone(std::int64_t now);

    std::chrono::milliseconds lease_;
    std::mutex mutex_;
    // Task id -> the page that holds it.
    std::map<std::string, std::string, std::less<>> claims_;
    std::map<std::string, Page, std::less<>> pages_;
};

}  // namespace nuvra
