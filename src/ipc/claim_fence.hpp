#pragma once

// The claims a page's call is made under. A page that runs a task holds a claim on it in the core, and
// each claim has a generation, a number that changes every time another page takes the task over. Every
// call a page makes for its work names the task and the generation it works under; the core refuses a
// call whose generation is no longer the task's, so a page that slept while another took its work over
// can never write into it. The page does not decide that it still runs a task: the core does.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/text.hpp"

namespace nuvra::ipc {

struct CallClaim {
    std::string task_id;
    std::int64_t generation = 0;

    bool operator==(const CallClaim&) const = default;

    static constexpr std::string_view record_name = "CallClaim";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("taskId", &CallClaim::task_id), field("generation", &CallClaim::generation)};
    }
};

// What the core answers a call made under a claim that another page has taken over since; the task id
// follows. Pages recognise it by this beginning.
inline constexpr std::string_view kClaimTakenOverText = "another page has taken this task over: ";
// What the core answers a call made under a claim that an earlier run of the program gave: the page was
// loaded before the program started again, and no page of this run is said to hold the task. The task id
// follows.
inline constexpr std::string_view kClaimOfEarlierRunText =
    "this page's claim was made before the program was started again: ";

// The longest task id the program makes (ids are 1 to 128 bytes).
inline constexpr std::size_t kLongestTaskId = 128;

// The most claims one call may name.
inline constexpr std::size_t kMaxCallClaims = 16;

class ClaimFence {
  public:
    virtual ~ClaimFence() = default;
    // Why a call made under `claims` must not run (a claim whose generation is not its task's now, or a
    // claim made under one that is not), or nothing when every one is current.
    virtual std::optional<std::string> refusal(std::span<const CallClaim> claims) = 0;
    // Runs `write` only if every claim is current, and keeps every take-over waiting until it has run:
    // what a call stores is stored under a generation that is still its task's. Answers the refusal
    // otherwise, and `write` does not run.
    virtual std::optional<std::string> while_current(std::span<const CallClaim> claims,
                                                     const std::function<void()>& write) = 0;
};

// The claims the work of the calling thread is done under: a call's body runs under the claims the call
// was made under, and so does the blocking work it hands on and waits for; the store judges them again
// inside each write (ClaimFence::while_current).
struct CallClaims {
    std::shared_ptr<ClaimFence> fence;
    std::vector<CallClaim> claims;
};

namespace call_claims_detail {
inline thread_local std::shared_ptr<const CallClaims> current;
}  // namespace call_claims_detail

// The claims of the call the calling thread works for; null outside a call made under claims.
inline const std::shared_ptr<const CallClaims>& current_call_claims() { return call_claims_detail::current; }

// Makes `claims` the calling thread's for as long as it lives; the thread's earlier ones come back after.
class CallClaimsScope {
  public:
    explicit CallClaimsScope(std::shared_ptr<const CallClaims> claims)
        : previous_(std::exchange(call_claims_detail::current, std::move(claims))) {}
    ~CallClaimsScope() { call_claims_detail::current = std::move(previous_); }
    CallClaimsScope(const CallClaimsScope&) = delete;
    CallClaimsScope& operator=(const CallClaimsScope&) = delete;

  private:
    std::shared_ptr<const CallClaims> previous_;
};

// Work that the program carries on by itself once a page's call has begun it (a paid design run, a cloud
// job's creation): the call's claims were judged as it began, and from here on the work is the program's.
// What it stores is stored whoever drives its task by then, so that it ends as it ran and the page that
// drives the turn now follows it to that end; a page that lost the task gets nothing more through, as its
// own next calls are refused.
class ProgramRunScope {
  public:
    ProgramRunScope() = default;
    ProgramRunScope(const ProgramRunScope&) = delete;
    ProgramRunScope& operator=(const ProgramRunScope&) = delete;

  private:
    CallClaimsScope unfenced_{nullptr};
};

// Reads the claims a call names: a JSON array of {"taskId": id, "generation": n}.
inline std::expected<std::vector<CallClaim>, std::string> read_call_claims(const nlohmann::json& value) {
    const auto bad = [](std::string_view why) {
        return std::unexpected(std::string("invalid call claims: ") + std::string(why));
    };
    if (!value.is_array()) return bad("not a list");
    if (value.size() > kMaxCallClaims) return bad("too many");
    std::vector<CallClaim> claims;
    for (const auto& item : value) {
        if (!item.is_object() || item.size() != 2) return bad("each is {taskId, generation}");
        const auto task = item.find("taskId");
        const auto generation = item.find("generation");
        if (task == item.end() || !task->is_string()) return bad("taskId must be a string");
        if (generation == item.end() || !generation->is_number_integer()) return bad("generation must be an integer");
        const auto& id = task->get_ref<const std::string&>();
        const bool plain = !id.empty() && id.size() <= kLongestTaskId && !text::has_ascii_control(id);
        if (!plain) return bad("taskId must be 1 to 128 bytes without control characters");
        claims.push_back({id, generation->get<std::int64_t>()});
    }
    return claims;
}

}  // namespace nuvra::ipc
