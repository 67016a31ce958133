#pragma once

// The claims a page's call is made under. A page that runs a task holds a claim on it in the core, and
// each claim has a generation, a number that changes every time another page takes the task over. Every
// call a page makes for its work names the task and the generation it works under; the core refuses a
// call whose generation is no longer the task's, so a page that slept while another took its work over
// can never write into it. The page does not decide that it still runs a task: the core does.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace nuvra::ipc {

struct CallClaim {
    std::string task_id;
    std::int64_t generation = 0;

    bool operator==(const CallClaim&) const = default;
};

// What the core answers a call made under a claim that another page has taken over since; the task id
// follows. Pages recognise it by this beginning.
inline constexpr std::string_view kClaimTakenOverText = "another page has taken this task over: ";

// The most claims one call may name.
inline constexpr std::size_t kMaxCallClaims = 16;

class ClaimFence {
  public:
    virtual ~ClaimFence() = default;
    // Why a call made under `claims` must not run (a claim whose generation is not its task's now), or
    // nothing when every one is current.
    virtual std::optional<std::string> refusal(std::span<const CallClaim> claims) = 0;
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
        const bool plain = !id.empty() && id.size() <= 128 && !text::has_ascii_control(id);
        if (!plain) return bad("taskId must be 1 to 128 bytes without control characters");
        claims.push_back({id, generation->get<std::int64_t>()});
    }
    return claims;
}

}  // namespace nuvra::ipc
