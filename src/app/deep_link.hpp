#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/lock.hpp"
#include "core/app_state.hpp"
#include "host/shell.hpp"
#include "ipc/command.hpp"

namespace nuvra {

inline constexpr std::string_view kDeepLinkScheme = "orvane-ecom";
inline constexpr std::size_t kShortestDeepLink = 14;  // the bare "orvane-ecom://"
inline constexpr std::size_t kLongestDeepLink = 512;
// Links held at once for a page that does not take them.
inline constexpr std::size_t kMaxPendingDeepLinks = 64;

// The accepted deep links the page has not taken yet, oldest first: every link handed to the program is
// kept until the page takes it, up to kMaxPendingDeepLinks.
struct PendingDeepLink {
    Guarded<std::deque<std::string>> links;
};

// Whether a link is held at all: 14 to 512 bytes beginning with exactly "orvane-ecom://".
bool deep_link_acceptable(std::string_view link);
// Why a link is not held, or nothing when it is.
std::optional<std::string> deep_link_refusal(std::string_view link);

// Holds the link after those not yet taken, brings "main" to the front and tells the page with the event
// "deep-link". Links of the wrong length or prefix are dropped silently (false). A link that cannot be
// held (kMaxPendingDeepLinks wait already, or the lock is poisoned) is refused with the reason; the
// window and the event still follow, so that the page takes what waits.
std::expected<bool, std::string> accept_deep_link(AppState& state, Shell& shell, std::string_view link);

// Moves the oldest held link out, or nothing when none is held (or the lock is poisoned).
std::optional<std::string> take_pending_deep_link(PendingDeepLink& pending);

void register_deep_link_commands(ipc::CommandTable& table);

}  // namespace nuvra
