#pragma once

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

// The last accepted deep link, held until the page takes it.
struct PendingDeepLink {
    Guarded<std::optional<std::string>> slot;
};

// Whether a link is held at all: 14 to 512 bytes beginning with exactly "orvane-ecom://".
bool deep_link_acceptable(std::string_view link);

// Holds the link (replacing one not yet taken), brings "main" to the front and tells the page with the
// event "deep-link". Links of the wrong length or prefix are dropped silently.
void accept_deep_link(AppState& state, Shell& shell, std::string_view link);

// Moves the held link out, or nothing when none is held (or the lock is poisoned).
std::optional<std::string> take_pending_deep_link(PendingDeepLink& pending);

void register_deep_link_commands(ipc::CommandTable& table);

}  // namespace nuvra
