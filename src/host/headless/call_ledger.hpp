#pragma once

// The page's calls by their ids. A browser cuts the requests of a page that it leaves: a page kept in
// the back-forward cache, or one whose connection was cut on the way, comes back to a call that the
// core may have run already, and whose answer then reached nobody. The page sends such a call again
// under the same id, and the ledger answers it with what the first one did (waiting for it while it
// still runs): a call never runs twice. An answer that reached no page is kept for a while for the page
// to come back for; once it cannot come back (the page was loaded anew, or the while has passed) the
// command undoes what it made for that page alone (ipc::Dispatcher::unanswered).
//
// A call id is "<page id>.<load id>.<sequence>": the page's id (which its reload takes over), the id of
// its load, and a number of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/command.hpp"

namespace nuvra::host {

// One page call in flight: the threads that serve its requests wait here for the reply, which may come
// from any thread, even after the host is gone.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ipc::Reply> reply;

    void answer(ipc::Reply value) {
        {
            std::lock_guard lock(mutex);
            if (reply) return;
            reply = std::move(value);
        }
        done.notify_all();
    }

    ipc::Reply wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return reply.has_value(); });
        return *reply;
    }
};

struct CallId {
    std::string page;
    std::string load;
    std::string text;

    // Nothing for a text that is no call id.
    static std::optional<CallId> parse(std::string_view text);
};

class CallLedger {
  public:
    struct Limits {
        // How long an answer that reached no page waits for its page to come back for it.
        std::chrono::milliseconds keep_missed{std::chrono::minutes(10)};
        // How long an answer handed to the page is kept, should the page not have read it after all.
        std::chrono::milliseconds keep_handed{std::chrono::minutes(1)};
        // Answers handed over are kept only up to this size each...
        std::size_t max_handed_bytes = 1 << 20;
        // ...and calls are kept at most this many; the oldest answered one goes first.
        std::size_t max_calls = 4096;
    };
    // Undoes what a call made for a page that never took its answer.
    using Undo = std::function<void(const std::string& name, const ipc::Reply& reply)>;

    class Call {
      public:
        const std::string& name() const { return name_; }
        const std::shared_ptr<PendingCall>& pending() const { return pending_; }

      private:
        friend class CallLedger;
        CallId id_;
        std::string name_;
        std::shared_ptr<PendingCall> pending_ = std::make_shared<PendingCall>();
        bool answered_ = false;
        bool handed_ = false;
        bool missed_ = false;
        // When it was answered (monotonic), for how long it is kept.
        std::int64_t answered_ms_ = 0;
    };

    // A development build takes keep_missed from NUVRA_DEV_CALL_KEEP_MS.
    explicit CallLedger(Undo undo);
    CallLedger(Undo undo, Limits limits) : undo_(std::move(undo)), limits_(limits) {}

    // The call under `id`: `first` is set when this is the first request that names it, whose thread
    // runs it and hands its reply to finish(); another request waits for that reply. Nothing when the id
    // was used for another command.
    std::shared_ptr<Call> join(const CallId& id, std::string_view name, bool& first);

    // The call's reply, handed to every request that waits for it.
    void finish(const std::shared_ptr<Call>& call, ipc::Reply reply);

    // What became of the reply a request of the call got: it reached the page (`reached`, in an answer
    // of `bytes` bytes) or not.
    void handed(const std::shared_ptr<Call>& call, bool reached, std::size_t bytes);

    // Forgets what is kept past its while, undoing the calls whose answer reached no page.
    void sweep();

  private:
    using Undone = std::vector<std::pair<std::string, ipc::Reply>>;

    void forget(std::map<std::string, std::shared_ptr<Call>, std::less<>>::iterator it, Undone& undone);
    void run(Undone& undone);

    Undo undo_;
    Limits limits_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
    // Each page's loads, in the order they were seen (the newest last): an answer that an older load
    // missed reaches nobody any more.
    std::map<std::string, std::vector<std::string>, std::less<>> loads_;
};

}  // namespace nuvra::host
