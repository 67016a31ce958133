#pragma once

// Which page runs which task. A page that runs a turn claims its tasks here; another page opening the
// same conversation takes a task over only when no live page holds it, and one page at most gets it.
// A page is alive while its event stream is open (however seldom its timers run: a background tab's,
// a paused or frozen page's), and for a lease after its last renewal or its last stream's end; a page
// that follows no event stream (the window's) lives on its renewals alone. Pages are told apart by an
// id each page load makes for itself.
//
// Each task's claim has a generation, which changes every time another page takes the task over (claims
// it without naming a generation it holds; the page that took it under its generation, or its reload,
// goes on under that generation). The page keeps the generation it got and names it on every
// renewal and on every call it makes for the task; a call under a generation that is not the task's any
// more is refused (ipc::ClaimFence), and a renewal under one answers the task as lost. A task keeps its
// generation after its page releases it or goes, so a page that wakes after another page took its task
// over, ran it and let it go still learns that it lost it. Held in memory: a claim means nothing once the
// process that ran the page's work has ended, and a generation of an earlier run is nobody's: a page
// loaded before the program started again is told so, never that another page took its task over.
//
// A task that a turn makes while it runs (a design made from a visual turn's decision, a bot turn's
// expert work) is claimed under the claim of the turn: the new claim names that claim and the generation
// the page holds it by, and is refused (answered lost) when that generation is not current. It stays
// bound to it: once the turn's claim is taken over, calls and renewals under the task's claim are refused
// and answered lost as well, so a page that lost its turn can neither start nor carry on any part of it.
//
// A call's writes are judged again where they are stored (while_current): a take-over waits for a write
// that is being stored under the generation it replaces, and a write that comes after it is refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "ipc/claim_fence.hpp"
#include "ipc/page_presence.hpp"

namespace nuvra {

struct TaskClaimRenewal {
    // How long the claims last without another renewal once the page's event stream has ended.
    std::int64_t lease_ms = 0;
    // The tasks asked for without a generation that a live page other than the caller holds; they stay
    // with that page.
    std::vector<std::string> held_elsewhere;
    // The tasks asked for under a generation that is not theirs any more: another page took them over
    // since (and may have let them go again). The caller does not run them any more.
    std::vector<std::string> lost;
    // The generation of each task the caller holds now.
    std::map<std::string, std::int64_t> generations;
    // The tasks asked for under a generation that an earlier run of the program gave (or made under such
    // a claim): the caller was loaded before the program started again. This run cannot say what became
    // of them, and no page of it is said to hold them; the caller holds none of them.
    std::vector<std::string> from_earlier_run;
    // The tasks taken over now that no page of this run had claimed before (or not for a day): what of
    // them a page shows under way was left by an earlier run of the program, which stopped while it was.
    std::vector<std::string> unknown_to_this_run;

    static constexpr std::string_view record_name = "TaskClaimRenewal";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = TaskClaimRenewal;
        return std::tuple{field("leaseMs", &R::lease_ms),         field("heldElsewhere", &R::held_elsewhere),
                          field("lost", &R::lost),                field("generations", &R::generations),
                          field("fromEarlierRun", &R::from_earlier_run),
                          field("unknownToThisRun", &R::unknown_to_this_run)};
    }
};

class TaskClaims final : public ipc::PagePresence, public ipc::ClaimFence {
  public:
    static constexpr std::chrono::milliseconds kLease{30'000};
    // How long a task's generation is kept once no page holds it.
    static constexpr std::chrono::hours kKeepReleased{24};

    // A development build takes the lease from NUVRA_DEV_TASK_CLAIM_LEASE_MS.
    TaskClaims();
    explicit TaskClaims(std::chrono::milliseconds lease);

    std::chrono::milliseconds lease() const { return lease_; }

    // Makes `task_ids` the page's claims and renews its lease; the page's other claims end (an empty
    // list releases them all). `generations` names the generation under which the page holds a task
    // already; a task asked for without one is taken over (a new generation) unless a live page other
    // than `page_id` holds it, when it is answered in `held_elsewhere`; a task asked for under a
    // generation that is not its own is answered in `lost`. One call is one step: of pages asking for the
    // same free task at once, exactly one gets it.
    // `parents` names, for a task asked for without a generation, the claim it is made under (the task
    // and the generation the page holds it by): the task is answered in `lost` unless that claim is
    // current, and is bound to it from then on. A task named under a generation this run never gave, or
    // made under such a claim, is answered in `from_earlier_run`. A page id or a task id longer than any
    // the program makes refuses the call, and nothing of it is kept.
    // `ended` names tasks asked for without a generation whose run the caller found ended in what the
    // program stores: such a task is not left to a page whose event streams have all ended (a crashed or
    // closed tab, kept only by its lease), since nothing of it is left to run there; it is taken over at once.
    std::expected<TaskClaimRenewal, std::string> renew(std::string_view page_id, const std::vector<std::string>& task_ids,
                                                       const std::map<std::string, std::int64_t>& generations = {},
                                                       const std::map<std::string, ipc::CallClaim>& parents = {},
                                                       const std::vector<std::string>& ended = {});

    // The tasks of `task_ids` that a live page other than `page_id` holds.
    std::expected<std::vector<std::string>, std::string> held_elsewhere(std::string_view page_id,
                                                                        const std::vector<std::string>& task_ids);

    // A call under a generation that is not its task's now, or under a claim bound to one that is not, is
    // refused: as made before the program started again when this run never gave a generation it names,
    // else as taken over.
    std::optional<std::string> refusal(std::span<const ipc::CallClaim> claims) override;
    std::optional<std::string> while_current(std::span<const ipc::CallClaim> claims,
                                             const std::function<void()>& write) override;

    // The page's event streams.
    void opened(std::string_view page_id) override;
    void closed(std::string_view page_id) override;

  private:
    struct Page {
        int streams = 0;
        // When it renewed, or its last stream ended (monotonic).
        std::int64_t seen_ms = 0;
    };
    struct Claim {
        // The page that holds the task; empty once it released it or went.
        std::string page;
        // The page that took it under this generation.
        std::string last_page;
        std::int64_t generation = 0;
        // When it was last held (monotonic), for forgetting it a while after.
        std::int64_t held_ms = 0;
        // The claim it was made under, if any.
        std::optional<ipc::CallClaim> parent;
    };
    // How many claims above a task are looked at; a longer chain counts as broken.
    static constexpr int kMaxDepth = 8;

    // Whether this run gave the generation.
    bool of_this_run(std::int64_t generation) const;
    bool alive(const std::string& page_id, std::int64_t now) const;
    bool held_by_other(const std::string& task_id, std::string_view page_id, std::int64_t now) const;
    // Whether the page that holds the task follows an event stream now.
    bool holder_streams(const std::string& task_id) const;
    // Nothing when `claim` is current: its task has that generation, and so has every claim it was made
    // under; else the first of them, from the task up, that is not (within `claim` or this object).
    const ipc::CallClaim* stale(const ipc::CallClaim& claim) const;
    // Marks the task, and the claims it was made under, as held now.
    void touch_chain(const std::string& task_id, std::int64_t now);
    std::optional<std::string> refusal_locked(std::span<const ipc::CallClaim> claims) const;
    // Lets go of the claims of pages that are gone, forgets those pages, and forgets the generations of
    // tasks nobody has held for long.
    void forget_gone(std::int64_t now);

    std::chrono::milliseconds lease_;
    // Held while a write judged under claims is stored, and by every renewal (which may take tasks over):
    // a take-over never comes between a write's judgement and its storing. Taken before mutex_.
    std::mutex store_gate_;
    std::mutex mutex_;
    // Task id -> its claim.
    std::map<std::string, Claim, std::less<>> claims_;
    std::map<std::string, Page, std::less<>> pages_;
    // The generations given follow this one; every run starts from a number of its own, so that a
    // generation a page kept from an earlier run is none of this run's.
    std::int64_t first_generation_ = 0;
    // The last generation given.
    std::int64_t last_generation_ = 0;
};

}  // namespace nuvra
