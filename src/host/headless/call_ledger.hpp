#pragma once

// The page's calls by their ids. A browser cuts the requests of a page that it leaves, and a network (a
// proxy, a dropped connection) may cut one on its way: the page then does not know whether the core ran
// the call, and sends it again under the same id, marked as sent again. The ledger answers such a request
// with what became of the call and never runs it twice: it waits for a call still running, hands over its
// answer while that is kept, and otherwise says that the call ran (and whether it succeeded), that it was
// running when the program stopped, or that this is no longer known. Only a call that surely never
// arrived runs on being sent again; a first sending is judged the same way, since a request that a stop or
// a network cut may come again as it was (a browser or a proxy sends it once more).
//
// What is kept, and for how long:
// - every call while it runs;
// - the facts of a call that may not run twice (its command, that it started, how it ended) for the last
//   `max_facts` such calls, or until its page has been loaded anew (that load never sends it again); a
//   call that only reads (reads_only) leaves nothing once it ended, since running it again is harmless;
// - the answer of such a call for a while (keep_handed once a page got it, keep_missed when none did),
//   within a byte budget for all answers together and a cap per answer. An answer that reached no page
//   and is no longer kept (its while passed, or the budget pushed it out, or its page was loaded anew) is
//   undone: the command undoes what it made for that page alone (ipc::Dispatcher::unanswered).
// The fact that a call started, and how its command ended, is noted in the journal too (call_journal.hpp),
// so that the program started again can tell a page whose call a restart cut that the call ran, or was
// running when the program stopped. How a call ended is its command's own answer: when the program stops,
// the requests still waiting are refused at once while their commands run on (PendingCall::cut), and a
// command that ends before the exit is noted as it ended.
//
// What the program knows of a call it no longer holds, it knows of its own run alone: each run has an id of
// its own (random, new at every start), which it gives the pages it serves in their load ids together with
// the load's number in that run (serve_load). A load number the run never served names no load: its calls
// are refused as no longer known, and nothing is noted of them. Of a load of this run that forgot calls
// the ledger keeps the highest number of its calls it forgot; past `max_forgetful_loads` such loads the
// record of the one numbered lowest goes, and its number joins the loads lost: every call of a lost load
// may have run. The lost loads are kept as runs of numbers, so that a load that forgot nothing is never
// among them; past `max_lost_runs` runs the two lowest are joined, with the few loads between them, the
// oldest of the run. A call of which nothing is known surely never started only when it is of a load of
// this run that was served, is not lost, and is numbered above what its load forgot; any other such call
// of this run is no longer known. A call that may not run twice, of a page
// loaded in an earlier run (or whose load id names no run), never runs and is never said not to have
// started: the journal may tell what became of it, and otherwise the page is told to reload, since
// whatever became of the journal (unwritable for a run, lost to a full disk, an older copy left in its
// place) the program cannot tell whether that run ran it. No clock takes part in any of this.
//
// A call id is "<page id>.<load id>.<sequence>": the page's id (which its reload takes over), the id of
// its load, and a number of its own. The load ids of the pages this program serves are
// "load-<run id>-<load number>-<random>".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/headless/call_journal.hpp"
#include "ipc/command.hpp"

namespace nuvra::host {

// One page call in flight: the threads that serve its requests wait here for the reply, which may come
// from any thread, even after the host is gone.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ipc::Reply> reply;
    // The requests were answered with `refusal` of cut(), not the call's own reply.
    bool was_cut = false;

    void answer(ipc::Reply value) { settle(std::move(value), false); }

    // The program stops: the requests waiting are answered `refusal` at once, while the call's command
    // runs on (its end is the ledger's to note, CallLedger::finish).
    void cut(ipc::Reply refusal) { settle(std::move(refusal), true); }

    ipc::Reply wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return reply.has_value(); });
        return *reply;
    }

    // After wait(): whether its reply was the stop's refusal.
    bool cut_short() {
        std::lock_guard lock(mutex);
        return was_cut;
    }

  private:
    void settle(ipc::Reply value, bool refused) {
        {
            std::lock_guard lock(mutex);
            if (reply) return;
            reply = std::move(value);
            was_cut = refused;
        }
        done.notify_all();
    }
};

struct CallId {
    std::string page;
    std::string load;
    std::uint64_t sequence = 0;
    std::string text;
    // The run of the program whose page made the load, and the load's number in it; empty and 0 when the
    // load id names none (such a load is of no run the program knows).
    std::string run;
    std::uint64_t load_number = 0;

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
        // The answers kept at one time take at most this many bytes together (the soonest to go goes
        // first)...
        std::size_t max_kept_bytes = std::size_t{64} << 20;
        // ...and each at most this many: a larger answer is handed to the requests that wait for it, and
        // then only its call's facts are kept.
        std::size_t max_answer_bytes = std::size_t{8} << 20;
        // The facts of this many ended calls are kept; the one that ended first is forgotten first.
        std::size_t max_facts = 16384;
        // Pages whose loads are told apart (the one heard from last goes last).
        std::size_t max_pages = 4096;
        // Loads of this run some of whose calls were forgotten, each with the highest sequence forgotten: a
        // call of theirs sent at or below it may have run, and is not run again. Past this many, the record
        // of the load numbered lowest goes, and that load is lost.
        std::size_t max_forgetful_loads = 4096;
        // Runs of consecutive numbers of lost loads; past this many, the two lowest are joined.
        std::size_t max_lost_runs = 4096;
    };

    // What the core says of a call instead of running it again. The page matches these texts.
    static constexpr std::string_view kRanText =
        "this call already ran and succeeded; its answer is no longer kept, and it is not run again";
    static constexpr std::string_view kRanAndFailedText =
        "this call already ran and failed; its answer is no longer kept, and it is not run again";
    static constexpr std::string_view kUndoneText =
        "this call already ran, but its answer reached no page in time and what it made was undone; it is not run "
        "again";
    static constexpr std::string_view kInterruptedText =
        "this call was running when the program stopped, and did not end; it is not run again";
    static constexpr std::string_view kUnknownText =
        "what became of this call is no longer known; it is not run again";
    static constexpr std::string_view kNeverStartedText =
        "this call did not start before the program was started again; it was not run";
    // A call that may not run twice, of a page loaded in an earlier run, of which the journal tells nothing.
    static constexpr std::string_view kOfEarlierRunText =
        "this call is of a page loaded before the program was started again, and the program cannot tell "
        "whether it ran; it is not run: reload the page";
    // A request that asks about a call, or sends it again, without an id the page makes.
    static constexpr std::string_view kNoCallIdText =
        "a call asked about or sent again needs its call id (<page id>.<load id>.<number>); it was not run";

    // How a request names its call: the first time it is sent; sent again (run only when it surely never
    // arrived); or asked about, never run.
    enum class Asking { First, Again, Only };

    // Takes back what calls made for a page that never took their answer: `takes_back` says whether the
    // command `name` does so at all, `undo` does it for one call (`answer` as it was sent).
    struct Undo {
        std::function<bool(std::string_view name)> takes_back;
        std::function<void(const std::string& name, const std::string& answer)> undo;
    };

    class Call;

    // What a request does with its call.
    struct Joined {
        enum class Kind {
            // Runs the call, then gives its reply to finish() and handed().
            Runs,
            // Waits for `pending`'s reply (the call runs, or has just ended), then tells handed().
            Waits,
            // Hands over the kept `answer`, then tells handed().
            Kept,
            // Answers `told`: what became of the call.
            Told,
            // The id names a call of another command.
            OtherCommand,
        };
        Kind kind = Kind::Told;
        std::shared_ptr<Call> call;
        std::shared_ptr<PendingCall> pending;
        std::shared_ptr<const std::string> answer;
        std::string_view told;
    };

    class Call {
      public:
        const std::string& name() const { return name_; }

      private:
        friend class CallLedger;
        enum class State : std::uint8_t { Running, Succeeded, Failed, Undone };
        // The id's text; "<page id>.<load id>" is its first load_end_ bytes, the page's id its first page_end_.
        std::string id_;
        std::size_t page_end_ = 0;
        std::size_t load_end_ = 0;
        std::uint64_t sequence_ = 0;
        std::uint64_t load_number_ = 0;
        std::string name_;
        bool lasting_ = false;
        bool taken_back_ = false;
        State state_ = State::Running;
        bool handed_ = false;
        bool missed_ = false;
        // The requests that wait for its reply and have not said yet whether it reached the page.
        int waiting_ = 0;
        std::int64_t answered_ms_ = 0;
        std::shared_ptr<PendingCall> pending_ = std::make_shared<PendingCall>();
        std::shared_ptr<const std::string> answer_;
        bool answer_kept_ = false;
        std::multimap<std::int64_t, Call*>::iterator expiry_;
        bool fact_kept_ = false;
        std::list<Call*>::iterator fact_;
    };

    // The ledger of the run `run` (the id its pages' load ids carry). A development build takes keep_missed
    // from NUVRA_DEV_CALL_KEEP_MS, and keeps handed answers no longer. Without a journal, nothing is known of
    // the runs before.
    CallLedger(Undo undo, std::string run, std::unique_ptr<CallJournal> journal = nullptr);
    CallLedger(Undo undo, std::string run, Limits limits, std::unique_ptr<CallJournal> journal = nullptr);

    // A call that may be run twice without harm: one that only reads, or renews what it names.
    static bool reads_only(std::string_view name);

    // The prefix of the load ids of the pages this run serves, for the load numbered `number`.
    static std::string load_id_prefix(std::string_view run, std::uint64_t number);

    // The number of a load of the page this run serves now (1, 2, …): calls are taken under the load
    // numbers served so far only.
    std::uint64_t serve_load();

    // The request naming `id` for the command `name`, `asking` as it says.
    Joined join(const CallId& id, std::string_view name, Asking asking);

    // How a call that a request ran ended: its command's reply, which may come after every request of it
    // was answered (cut by the stop). `ran` is false when it was refused before its body ran, and it is
    // then forgotten, as if it had never arrived.
    void finish(const std::shared_ptr<Call>& call, const ipc::Reply& reply, bool ran = true);

    // What became of the answer a request of the call (Runs, Waits or Kept) sent: it reached the page
    // (`reached`) or not. `answer` is the call's answer as sent (null: the request sent another, such as
    // the stop's refusal; it then did not reach the page).
    void handed(const std::shared_ptr<Call>& call, bool reached, std::shared_ptr<const std::string> answer);

    // Forgets the answers kept past their while, undoing those that reached no page.
    void sweep();

    // What is kept now: answers and their bytes, and calls known.
    struct Held {
        std::size_t answers = 0;
        std::size_t answer_bytes = 0;
        std::size_t calls = 0;
    };
    Held held();

  private:
    using Undone = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;
    using Calls = std::map<std::string, std::shared_ptr<Call>, std::less<>>;

    std::int64_t expiry_of(const Call& call) const;
    void notice_load(const CallId& id, Undone& undone);
    bool older_than_newest(const CallId& id, const std::vector<std::string>& loads) const;
    void forget_load(const std::string& page, const std::string& load, Undone& undone);
    bool superseded(const Call& call) const;
    bool may_have_started(const CallId& id, std::string_view load_key) const;
    void note_forgotten(std::string_view load_key, std::uint64_t load_number, std::uint64_t through);
    bool lost(std::uint64_t load_number) const;
    void lose(std::uint64_t load_number);
    void settle(const std::shared_ptr<Call>& call, Undone& undone);
    void keep_answer(Call& call, Undone& undone);
    void drop_answer(Call& call, Undone& undone);
    void erase(Calls::iterator it, Undone& undone);
    void run(const Undone& undone);

    Undo undo_;
    std::string run_;
    Limits limits_;
    std::unique_ptr<CallJournal> journal_;
    std::mutex mutex_;
    // Every call known, by id: the calls of one load lie together.
    Calls calls_;
    // The kept answers by when they go, and their bytes.
    std::multimap<std::int64_t, Call*> kept_;
    std::size_t kept_bytes_ = 0;
    // The ended calls whose facts are kept, the one that ended first at the front.
    std::list<Call*> facts_;
    // Each page's loads in the order they were seen (the newest last): an answer that an older load
    // missed reaches nobody any more. The pages by when they were last heard from, the latest last.
    struct PageLoads {
        std::vector<std::string> loads;
        std::list<std::string>::iterator heard;
    };
    std::unordered_map<std::string, PageLoads> pages_;
    std::list<std::string> heard_;
    // The loads of the page served so far.
    std::uint64_t served_ = 0;
    // "<page>.<load>" of loads of this run some of whose calls were forgotten: the highest sequence
    // forgotten; and the same loads by their numbers, the lowest first.
    std::unordered_map<std::string, std::uint64_t> forgotten_;
    std::set<std::pair<std::uint64_t, std::string>> forgotten_by_number_;
    // The loads lost (any of their calls may have run), as runs of numbers: the first number of each run,
    // and its last.
    std::map<std::uint64_t, std::uint64_t> lost_;
};

}  // namespace nuvra::host
