#pragma once

// The session watch: one background watcher per start keeps the session event stream open, tells the
// page when it connects or drops, and signs out when the service ends the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/cloud_client.hpp"

namespace nuvra {

class Shell;

// Application state: every start and stop moves the generation on; a watcher whose generation is no
// longer the current one ends at its next check.
struct CloudSessionWatchState {
    std::atomic<std::uint64_t> generation{0};
};

namespace session_watch {

inline constexpr std::string_view kConnectedEvent = "cloud-session-connected";
inline constexpr std::string_view kDisconnectedEvent = "cloud-session-disconnected";
inline constexpr std::string_view kEndedEvent = "cloud-session-ended";

inline constexpr std::chrono::milliseconds kFirstDelay{1'000};
inline constexpr std::chrono::milliseconds kMaxDelay{30'000};
inline constexpr std::chrono::milliseconds kWaitSlice{250};

// What one watcher owns for its whole life. The token is read once, at the start.
struct Watcher {
    std::shared_ptr<const CloudClient> client;
    std::shared_ptr<CloudSessionWatchState> state;
    Shell& shell;
    std::string token;
    std::uint64_t generation = 0;
};

// Connects, reads and reconnects with back-off until superseded or until the session ends. Blocks.
void run(const Watcher& watcher);

}  // namespace session_watch
}  // namespace nuvra
