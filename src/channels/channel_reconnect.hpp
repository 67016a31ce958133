#pragma once

// Bringing bots back: the restore at start-up and the check every 5 seconds that restarts an active
// binding's bot that is down (its sidecar is not running, or it reported that it cannot connect), after
// a delay of 5 seconds that doubles with each further restart up to 300 seconds and starts again at 5
// once the bot reports itself connected.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/channel_binding_rows.hpp"
#include "store/channel_delivery_rows.hpp"

namespace nuvra {

class ChannelConnectorService;

// The back-off of each expert's restarts, on the monotonic clock of common/clock, why each bot last
// failed to connect, and what it last had to skip. (The replies owed to bots that were not there to take
// them are kept with their deliveries, see channel_delivery_rows::owe_channel_reply.)
class ChannelReconnect {
public:
    static constexpr std::chrono::milliseconds kFirstDelay{5'000};
    static constexpr std::chrono::milliseconds kMaxDelay{300'000};

    // `first_delay` is the first wait and also the interval of the checks.
    explicit ChannelReconnect(std::chrono::milliseconds first_delay = kFirstDelay);

    std::chrono::milliseconds check_interval() const { return first_delay_; }

    // Given the experts whose binding is active and whose bot is down, at `now_ms`: those whose delay
    // has passed (each is then owed a restart, and its next delay doubles). An expert seen down for the
    // first time waits its current delay from now.
    std::vector<std::string> due(const std::vector<std::string>& down, std::int64_t now_ms);
    // The bot reported itself connected: its next delay is the first one again, and its failure is over.
    void connected(std::string_view expert_id);
    // The bot could not connect, for `reason` (the text the page shows).
    void failed(std::string_view expert_id, std::string reason);
    // Why the expert's bot last failed, until it connects or its binding is saved or removed.
    std::optional<std::string> reason(std::string_view expert_id) const;
    // A binding saved or removed: its back-off starts afresh, and its notes are dropped.
    void forget(std::string_view expert_id);

    // The bot skipped a message it received, for `note` (the text the page shows), kept until the
    // binding is saved or removed.
    void skipped(std::string_view expert_id, std::string note);
    std::optional<std::string> skipped_note(std::string_view expert_id) const;

private:
    struct Backoff {
        std::chrono::milliseconds delay{};
        bool waiting = false;
        std::int64_t restart_at_ms = 0;
        std::optional<std::string> reason;
        std::optional<std::string> skipped;
    };
    Backoff& entry(std::string_view expert_id);

    const std::chrono::milliseconds first_delay_;
    mutable std::mutex mutex_;
    std::map<std::string, Backoff, std::less<>> experts_;
};

namespace channel_reconnect {

// The first delay of this process: 5 seconds, or in development builds the milliseconds that
// NUVRA_DEV_CHANNEL_RETRY_MS gives (1 to 300000), so that tests of the whole program need not wait.
std::chrono::milliseconds configured_first_delay();

// Starts one binding's bot with its secret from the credential store; a failure is reported to the
// page as that bot's "connection.error".
void restore(ChannelConnectorService& service, const ChannelBindingRecord& binding);

// One check: reaps sidecars that ended by themselves, restarts the active bindings whose bot is down
// and whose delay has passed, sends again the replies owed to the bots that are connected (stored, so a
// reply owed before any number of restarts goes out too), and tells the running bots the confirmations
// stored that did not reach them yet. Each restart holds the service's
// binding lock and reads the binding again under it, so a bot unbound or archived meanwhile stays down.
void check(ChannelConnectorService& service, const TaskStore& store);

// The restore thread: the bots of `bindings` whose expert is still active (each under the binding lock,
// as for a check), the "[startup] channel restore completed in {}ms" line, then a check every check
// interval (5 seconds) until `stop`.
void run_restore(ChannelConnectorService& service, const TaskStore& store,
                 const std::vector<ChannelBindingRecord>& bindings, std::stop_token stop);

}  // namespace channel_reconnect
}  // namespace nuvra
