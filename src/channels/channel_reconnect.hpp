#pragma once

// Bringing bots back: the restore at start-up and the check every 5 seconds that restarts an active
// binding's sidecar that is not running, after a delay of 5 seconds that doubles with each further
// restart up to 300 seconds and starts again at 5 once the bot reports itself connected.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/channel_binding_rows.hpp"

namespace nuvra {

class ChannelConnectorService;

// The back-off of each expert's restarts, on the monotonic clock of common/clock.
class ChannelReconnect {
public:
    static constexpr std::chrono::milliseconds kCheckInterval{5'000};
    static constexpr std::chrono::milliseconds kFirstDelay{5'000};
    static constexpr std::chrono::milliseconds kMaxDelay{300'000};

    // Given the experts whose binding is active and whose sidecar does not run, at `now_ms`: those whose
    // delay has passed (each is then owed a restart, and its next delay doubles). An expert seen
    // without a sidecar for the first time waits its current delay from now.
    std::vector<std::string> due(const std::vector<std::string>& without_sidecar, std::int64_t now_ms);
    // The bot reported itself connected: its next delay is the first one again.
    void connected(std::string_view expert_id);
    // A binding saved or removed: its back-off starts afresh.
    void forget(std::string_view expert_id);

private:
    struct Backoff {
        std::chrono::milliseconds delay = kFirstDelay;
        bool waiting = false;
        std::int64_t restart_at_ms = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Backoff, std::less<>> experts_;
};

namespace channel_reconnect {

// Starts one binding's bot with its secret from the credential store; a failure is reported to the
// page as that bot's "connection.error".
void restore(ChannelConnectorService& service, const ChannelBindingRecord& binding);

// One check: reaps sidecars that ended by themselves and restarts the active bindings whose delay has
// passed. Each restart holds the service's binding lock and reads the binding again under it, so a bot
// unbound or archived meanwhile stays down.
void check(ChannelConnectorService& service, const TaskStore& store);

// The restore thread: the bots of `bindings` whose expert is still active (each under the binding lock,
// as for a check), the "[startup] channel restore completed in {}ms" line, then a check every 5 seconds
// until `stop`.
void run_restore(ChannelConnectorService& service, const TaskStore& store,
                 const std::vector<ChannelBindingRecord>& bindings, std::stop_token stop);

}  // namespace channel_reconnect
}  // namespace nuvra
