#include "cloud/session_watch.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "host/shell.hpp"

namespace nuvra {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kStreamPath = "/cloud/auth/desktop-session/events";
constexpr std::chrono::milliseconds kStreamConnectTimeout{15'000};
constexpr std::chrono::milliseconds kWatchdogTick{100};

// Ends the transfer when no byte has arrived for the read time-out, or as soon as the watcher has been
// superseded. Runs on real time: it bounds network waits, which a test clock does not move.
class StreamWatchdog {
  public:
    StreamWatchdog(std::chrono::milliseconds read_timeout, std::function<bool()> is_current)
        : read_timeout_(read_timeout), is_current_(std::move(is_current)), last_activity_(now()) {
        thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    ~StreamWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        woken_.notify_all();
    }

    std::stop_token transfer_stop() const { return transfer_.get_token(); }
    void touch() { last_activity_.store(now()); }
    bool timed_out() const { return timed_out_.load(); }
    bool superseded() const { return superseded_.load(); }

  private:
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void watch(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!done_ && !stop.stop_requested()) {
            woken_.wait_for(lock, kWatchdogTick);
            if (done_) return;
            if (!is_current_()) {
                superseded_ = true;
                transfer_.request_stop();
                return;
            }
            if (now() - last_activity_.load() >= read_timeout_.count()) {
                timed_out_ = true;
                transfer_.request_stop();
                return;
            }
        }
    }

    std::chrono::milliseconds read_timeout_;
    std::function<bool()> is_current_;
    std::atomic<std::int64_t> last_activity_;
    std::atomic<bool> timed_out_{false};
    std::atomic<bool> superseded_{false};
    std::stop_source transfer_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
    std::jthread thread_;  // last: joined first
};

enum class LineOutcome { Continue, Superseded, Failed };

}  // namespace

CloudResult<void> CloudClient::stream_session_events(std::string_view token, const std::function<bool()>& is_current,
                                                     const std::function<void()>& on_ready,
                                                     std::chrono::milliseconds read_timeout) const {
    http::Request request(http::Method::Get, api_base_ + std::string(kStreamPath));
    request.user_agent = std::string(kUserAgent);
    request.connect_timeout = kStreamConnectTimeout;
    request.timeout = std::chrono::milliseconds(0);  // a stream has no total deadline; reads are bounded below
    request.redirects = http::RedirectPolicy::SameOrigin;
    request.extra_ca_file = extra_ca_file_;
    request.header("Accept", "text/event-stream");
    request.header("Authorization", "Bearer " + std::string(token));

    StreamWatchdog watchdog(read_timeout, is_current);
    request.stop = watchdog.transfer_stop();

    std::string pending;
    std::optional<CloudClientError> failure;
    bool superseded = false;

    // One line of the stream; the generation is checked before anything else.
    auto handle_line = [&](std::string_view line) -> LineOutcome {
        if (!is_current()) {
            superseded = true;
            return LineOutcome::Superseded;
        }
        if (!text::is_valid_utf8(line)) {
            failure = CloudClientError::offline("session event stream sent a line that is not valid UTF-8");
            return LineOutcome::Failed;
        }
        if (!line.starts_with("data:")) return LineOutcome::Continue;
        auto parsed = json_record::parse_external(text::trim(line.substr(5)));
        if (!parsed) {
            failure = CloudClientError::protocol(std::move(parsed.error()));
            return LineOutcome::Failed;
        }
        const Json& message = *parsed;
        if (!message.is_object()) return LineOutcome::Continue;
        if (auto event = message.find("event"); event != message.end() && *event == "ready") {
            on_ready();
        } else if (auto code = message.find("code"); code != message.end() && *code == "SESSION_REPLACED") {
            failure = CloudClientError::session_replaced();
            return LineOutcome::Failed;
        }
        return LineOutcome::Continue;
    };

    auto on_head = [&](const http::Response&) {
        watchdog.touch();
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        watchdog.touch();
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(pending.data() + start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (handle_line(line) != LineOutcome::Continue) return false;
        }
        pending.erase(0, start);
        return true;
    };

    auto response = http::stream_chunks(request, on_chunk, on_head);
    if (superseded) return {};
    if (failure) return std::unexpected(*failure);
    if (!response) {
        if (watchdog.superseded()) return {};
        if (watchdog.timed_out())
            return std::unexpected(CloudClientError::offline(fmt::format(
                "no data on the session event stream for {} ms", read_timeout.count())));
        return std::unexpected(network_error(response.error()));
    }
    if (!response->ok()) {
        ReceivedReply reply{.status = response->status, .body = std::move(response->body)};
        if (auto type = response->header("content-type")) reply.content_type_header = std::string(*type);
        auto mapped = parse_response_with_mode(std::move(reply), true, false);
        if (!mapped) return std::unexpected(mapped.error());
        return std::unexpected(CloudClientError::offline(
            fmt::format("session event stream answered HTTP {}", response->status)));
    }
    if (!pending.empty() && handle_line(pending) != LineOutcome::Continue) {
        if (superseded) return {};
        return std::unexpected(*failure);
    }
    return std::unexpected(CloudClientError::offline("session event stream disconnected"));
}

namespace session_watch {

void run(const Watcher& watcher) {
    const std::function<bool()> is_current = [&] { return watcher.state->generation.load() == watcher.generation; };
    std::chrono::milliseconds delay = kFirstDelay;
    const std::function<void()> on_ready = [&] {
        delay = kFirstDelay;
        watcher.shell.emit(kConnectedEvent, nullptr);
    };

    while (is_current()) {
        auto attempt = watcher.client->stream_session_events(watcher.token, is_current, on_ready);
        if (attempt || !is_current()) return;

        const auto kind = attempt.error().kind();
        if (kind == CloudClientError::Kind::NotLoggedIn || kind == CloudClientError::Kind::AuthExpired ||
            kind == CloudClientError::Kind::SessionReplaced) {
            // Only the session this watcher was started for has ended: a token stored by a later sign-in
            // stays, and its page needs no end event.
            auto signed_out = watcher.client->logout_if_token(watcher.token);
            if (signed_out && !*signed_out) return;
            const char* reason = kind == CloudClientError::Kind::SessionReplaced ? "replaced" : "expired";
            watcher.shell.emit(kEndedEvent, Json{{"reason", reason}});
            return;
        }

        watcher.shell.emit(kDisconnectedEvent, nullptr);
        const std::int64_t deadline = clock::monotonic_ms() + delay.count();
        while (clock::monotonic_ms() < deadline) {
            if (!is_current()) return;
            clock::sleep_for(kWaitSlice);
        }
        delay = std::min(delay * 2, kMaxDelay);
    }
}

}  // namespace session_watch
}  // namespace nuvra
