#include "host/headless/call_ledger.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "ipc/page_presence.hpp"

namespace nuvra::host {

namespace {

constexpr std::size_t kMaxSequence = 20;
// Loads remembered per page: a page is loaded anew one load at a time.
constexpr std::size_t kLoadsPerPage = 8;

// Commands that only read, or renew what they name, besides those named "get_…": running one again
// changes nothing.
constexpr std::string_view kAlsoReadsOnly[] = {
    "has_cloud_session",     "memory_health",     "read_document_presentation_html",
    "preview_cache_cleanup", "renew_task_claims", "plugin:app|version",
};

// The run and the number a load id of a page this program served carries:
// "load-<run id>-<load number>-<random>"; nothing of any other.
struct LoadPlace {
    std::string_view run;
    std::uint64_t number = 0;
};

LoadPlace place_of(std::string_view load) {
    constexpr std::string_view kPrefix = "load-";
    if (!load.starts_with(kPrefix)) return {};
    load.remove_prefix(kPrefix.size());
    const std::size_t run_end = load.find('-');
    if (run_end == 0 || run_end == std::string_view::npos) return {};
    const std::size_t number_end = load.find('-', run_end + 1);
    if (number_end == std::string_view::npos || number_end + 1 == load.size()) return {};
    const std::string_view digits = load.substr(run_end + 1, number_end - run_end - 1);
    std::uint64_t number = 0;
    if (digits.empty() || digits.size() > kMaxSequence ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc() || number == 0)
        return {};
    return {load.substr(0, run_end), number};
}

}  // namespace

std::optional<CallId> CallId::parse(std::string_view text) {
    const std::size_t last = text.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::size_t middle = text.rfind('.', last - 1);
    if (middle == std::string_view::npos) return std::nullopt;
    const std::string_view page = text.substr(0, middle);
    const std::string_view load = text.substr(middle + 1, last - middle - 1);
    const std::string_view digits = text.substr(last + 1);
    if (!ipc::PagePresence::valid_page_id(page) || !ipc::PagePresence::valid_page_id(load) || digits.empty() ||
        digits.size() > kMaxSequence ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t sequence = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), sequence).ec != std::errc()) return std::nullopt;
    const LoadPlace place = place_of(load);
    return CallId{std::string(page), std::string(load), sequence, std::string(text), std::string(place.run),
                  place.number};
}

std::string CallLedger::load_id_prefix(std::string_view run, std::uint64_t number) {
    return fmt::format("load-{}-{}-", run, number);
}

std::uint64_t CallLedger::serve_load() {
    std::lock_guard lock(mutex_);
    return ++served_;
}

CallLedger::CallLedger(Undo undo, std::string run, std::unique_ptr<CallJournal> journal)
    : CallLedger(
          std::move(undo), std::move(run),
          [] {
              Limits limits;
              if (auto keep = process::development_milliseconds("NUVRA_DEV_CALL_KEEP_MS", std::chrono::milliseconds(100),
                                                                limits.keep_missed)) {
                  limits.keep_missed = *keep;
                  limits.keep_handed = std::min(limits.keep_handed, *keep);
              }
              return limits;
          }(),
          std::move(journal)) {}

CallLedger::CallLedger(Undo undo, std::string run, Limits limits, std::unique_ptr<CallJournal> journal)
    : undo_(std::move(undo)), run_(std::move(run)), limits_(limits), journal_(std::move(journal)) {}

bool CallLedger::reads_only(std::string_view name) {
    return name.starts_with("get_") || std::ranges::find(kAlsoReadsOnly, name) != std::end(kAlsoReadsOnly);
}

std::int64_t CallLedger::expiry_of(const Call& call) const {
    return call.answered_ms_ + (call.handed_ ? limits_.keep_handed : limits_.keep_missed).count();
}

void CallLedger::run(const Undone& undone) {
    for (const auto& [name, answer] : undone) undo_.undo(name, *answer);
}

// ------------------------------------------------------------------------------------------ loads

void CallLedger::notice_load(const CallId& id, Undone& undone) {
    auto [found, fresh] = pages_.try_emplace(id.page);
    PageLoads& page = found->second;
    if (!fresh) heard_.erase(page.heard);
    heard_.push_back(id.page);
    page.heard = std::prev(heard_.end());
    if (std::ranges::find(page.loads, id.load) == page.loads.end() && !older_than_newest(id, page.loads)) {
        // The page was loaded anew: its loads before never send anything again.
        for (const std::string& load : page.loads) forget_load(id.page, load, undone);
        page.loads.push_back(id.load);
        if (page.loads.size() > kLoadsPerPage) page.loads.erase(page.loads.begin());
    }
    while (pages_.size() > limits_.max_pages) {
        pages_.erase(heard_.front());
        heard_.pop_front();
    }
}

// Whether `id` is of a load this run served before the newest load of its page (`loads`): a request of it
// that arrives late, which makes no load of the page older.
bool CallLedger::older_than_newest(const CallId& id, const std::vector<std::string>& loads) const {
    if (loads.empty() || run_.empty() || id.run != run_) return false;
    const LoadPlace newest = place_of(loads.back());
    return newest.run == run_ && id.load_number < newest.number;
}

// What a load left: its answers that reached no page are undone, calls still running once they end.
void CallLedger::forget_load(const std::string& page, const std::string& load, Undone& undone) {
    const std::string prefix = page + "." + load + ".";
    std::uint64_t through = 0;
    for (auto it = calls_.lower_bound(prefix); it != calls_.end() && it->first.starts_with(prefix);) {
        if (it->second->lasting_) through = std::max(through, it->second->sequence_);
        if (it->second->pending_)
            ++it;
        else
            erase(it++, undone);
    }
    if (through > 0)
        note_forgotten(std::string_view(prefix).substr(0, prefix.size() - 1), place_of(load).number, through);
}

bool CallLedger::superseded(const Call& call) const {
    const auto found = pages_.find(call.id_.substr(0, call.page_end_));
    if (found == pages_.end() || found->second.loads.empty()) return false;
    return found->second.loads.back() != std::string_view(call.id_).substr(call.page_end_ + 1,
                                                                             call.load_end_ - call.page_end_ - 1);
}

// Whether a call of a load of this run, of which nothing is kept, may have started.
bool CallLedger::may_have_started(const CallId& id, std::string_view load_key) const {
    if (lost(id.load_number)) return true;
    const auto found = forgotten_.find(std::string(load_key));
    return found != forgotten_.end() && id.sequence <= found->second;
}

// Calls of the load `load_key` (of this run, numbered `load_number`) up to `through` were forgotten.
void CallLedger::note_forgotten(std::string_view load_key, std::uint64_t load_number, std::uint64_t through) {
    if (lost(load_number)) return;
    auto [found, fresh] = forgotten_.try_emplace(std::string(load_key), through);
    if (!fresh) {
        found->second = std::max(found->second, through);
        return;
    }
    forgotten_by_number_.emplace(load_number, load_key);
    while (forgotten_.size() > limits_.max_forgetful_loads) {
        // The record of the load numbered lowest goes, and that load is lost; no other is.
        const auto lowest = forgotten_by_number_.begin();
        lose(lowest->first);
        forgotten_.erase(lowest->second);
        forgotten_by_number_.erase(lowest);
    }
}

bool CallLedger::lost(std::uint64_t load_number) const {
    auto after = lost_.upper_bound(load_number);
    return after != lost_.begin() && std::prev(after)->second >= load_number;
}

void CallLedger::lose(std::uint64_t load_number) {
    if (lost(load_number)) return;
    // Joined to the run that ends just below it, and to the one that begins just above it.
    auto next = lost_.upper_bound(load_number);
    auto run = next;
    if (next != lost_.begin() && std::prev(next)->second + 1 == load_number) {
        run = std::prev(next);
        run->second = load_number;
    } else {
        run = lost_.emplace_hint(next, load_number, load_number);
    }
    if (next != lost_.end() && next->first == load_number + 1) {
        run->second = next->second;
        lost_.erase(next);
    }
    // Too many runs: the lowest two become one, with the loads between them (the oldest of the run).
    while (lost_.size() > std::max<std::size_t>(limits_.max_lost_runs, 1)) {
        const auto lowest = lost_.begin();
        const auto second = std::next(lowest);
        lowest->second = second->second;
        lost_.erase(second);
    }
}

// ------------------------------------------------------------------------------------------ answers

void CallLedger::keep_answer(Call& call, Undone& undone) {
    if (!call.answer_) return;
    if (call.answer_->size() > limits_.max_answer_bytes) return drop_answer(call, undone);
    call.expiry_ = kept_.emplace(expiry_of(call), &call);
    call.answer_kept_ = true;
    kept_bytes_ += call.answer_->size();
    while (kept_bytes_ > limits_.max_kept_bytes) drop_answer(*kept_.begin()->second, undone);
}

// The answer goes; one that reached no page is undone. The call's facts stay.
void CallLedger::drop_answer(Call& call, Undone& undone) {
    if (call.answer_kept_) {
        kept_.erase(call.expiry_);
        kept_bytes_ -= call.answer_->size();
        call.answer_kept_ = false;
    }
    if (call.answer_ && call.taken_back_ && call.missed_ && !call.handed_ && call.state_ == Call::State::Succeeded) {
        undone.emplace_back(call.name_, call.answer_);
        call.state_ = Call::State::Undone;
    }
    call.answer_.reset();
}

void CallLedger::erase(Calls::iterator it, Undone& undone) {
    Call& call = *it->second;
    drop_answer(call, undone);
    if (call.fact_kept_) {
        facts_.erase(call.fact_);
        call.fact_kept_ = false;
    }
    calls_.erase(it);
}

// ------------------------------------------------------------------------------------------ calls

CallLedger::Joined CallLedger::join(const CallId& id, std::string_view name, Asking asking) {
    Undone undone;
    Joined joined;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (!run_.empty() && id.run == run_ && id.load_number > served_) {
            // A load this run never served: no page holds it, and nothing is noted of it, so that what is
            // known of the loads served stays as it is.
            joined.told = kUnknownText;
            return joined;
        }
        notice_load(id, undone);
        const std::string_view load_key = std::string_view(id.text).substr(0, id.page.size() + 1 + id.load.size());
        // A first sending too: a request whose connection the stop cut may be sent again as it was (by
        // the browser, or a proxy on its way), and it must not run twice either.
        const CallJournal::Earlier* earlier = journal_ ? journal_->earlier(id.text) : nullptr;
        if (const auto found = calls_.find(id.text); found != calls_.end()) {
            const std::shared_ptr<Call>& call = found->second;
            if (call->name_ != name) {
                joined.kind = Joined::Kind::OtherCommand;
            } else if (call->pending_) {
                ++call->waiting_;
                joined = {Joined::Kind::Waits, call, call->pending_, nullptr, {}};
            } else if (call->answer_kept_) {
                joined = {Joined::Kind::Kept, call, nullptr, call->answer_, {}};
            } else {
                joined.told = call->state_ == Call::State::Succeeded ? kRanText
                              : call->state_ == Call::State::Undone  ? kUndoneText
                                                                     : kRanAndFailedText;
            }
        } else if (earlier) {
            // Started in a run of the program before this one.
            if (earlier->name != name)
                joined.kind = Joined::Kind::OtherCommand;
            else
                joined.told = !earlier->outcome                                        ? kInterruptedText
                              : earlier->outcome == CallJournal::Outcome::Succeeded ? kRanText
                                                                                      : kRanAndFailedText;
        } else if (reads_only(name)) {
            // Of a call that only reads nothing is kept: whether it ran is not known, and running it again
            // changes nothing.
            if (asking == Asking::Only) joined.told = kUnknownText;
        } else if (run_.empty() || id.run != run_) {
            // A page loaded in a run before this one, whose calls the journal does not place.
            joined.told = kOfEarlierRunText;
        } else if (may_have_started(id, load_key)) {
            joined.told = kUnknownText;
        } else if (asking == Asking::Only) {
            joined.told = kNeverStartedText;
        }
        // Nothing said of it: the call surely never arrived, or only reads.
        if (joined.kind == Joined::Kind::Told && joined.told.empty()) {
            auto call = std::make_shared<Call>();
            call->id_ = id.text;
            call->page_end_ = id.page.size();
            call->load_end_ = load_key.size();
            call->sequence_ = id.sequence;
            call->load_number_ = id.load_number;
            call->name_ = std::string(name);
            call->lasting_ = !reads_only(name);
            call->taken_back_ = undo_.takes_back && undo_.takes_back(name);
            call->waiting_ = 1;
            calls_.emplace(id.text, call);
            started = call->lasting_;
            joined = {Joined::Kind::Runs, call, call->pending_, nullptr, {}};
        }
    }
    run(undone);
    // Noted before its body runs: a program killed meanwhile knows at its next start that it began.
    if (started && journal_) journal_->started(id.text, name);
    return joined;
}

void CallLedger::finish(const std::shared_ptr<Call>& call, const ipc::Reply& reply, bool ran) {
    Undone undone;
    {
        std::lock_guard lock(mutex_);
        call->answered_ms_ = clock::monotonic_ms();
        call->state_ = ran && reply ? Call::State::Succeeded : Call::State::Failed;
        if (!ran) {
            // Refused before its body ran: as if it had never arrived, so that it may be sent again.
            if (const auto found = calls_.find(call->id_); found != calls_.end() && found->second == call)
                erase(found, undone);
        } else if (call->pending_ && call->waiting_ <= 0) {
            // Its requests were answered before it ended (the program stops): it is settled now.
            settle(call, undone);
        }
    }
    run(undone);
    if (call->lasting_ && journal_)
        journal_->ended(call->id_, !ran     ? CallJournal::Outcome::NotRun
                                   : reply ? CallJournal::Outcome::Succeeded
                                           : CallJournal::Outcome::Failed);
}

void CallLedger::handed(const std::shared_ptr<Call>& call, bool reached, std::shared_ptr<const std::string> answer) {
    Undone undone;
    {
        std::lock_guard lock(mutex_);
        Call& c = *call;
        if (reached)
            c.handed_ = true;
        else if (!c.handed_)
            c.missed_ = true;
        if (c.pending_) {
            if (!c.answer_ && answer) c.answer_ = std::move(answer);
            if (--c.waiting_ <= 0 && c.state_ != Call::State::Running) settle(call, undone);
        } else if (reached && c.answer_kept_) {
            // Handed over now: kept for the shorter while.
            kept_.erase(c.expiry_);
            c.expiry_ = kept_.emplace(expiry_of(c), &c);
        }
    }
    run(undone);
}

// Every request of the ended call has said what became of its answer: what is kept of it is settled.
void CallLedger::settle(const std::shared_ptr<Call>& call, Undone& undone) {
    Call& c = *call;
    c.pending_.reset();
    const auto found = calls_.find(c.id_);
    if (found == calls_.end() || found->second != call) {
        // Forgotten while it ran: nobody comes back for its answer.
        drop_answer(c, undone);
        return;
    }
    // A call that only reads is run again when asked for again; one of a load that was loaded anew while
    // it ran is not asked about by its page again, and only its number is kept.
    if (!c.lasting_) return erase(found, undone);
    if (superseded(c)) {
        note_forgotten(std::string_view(c.id_).substr(0, c.load_end_), c.load_number_, c.sequence_);
        return erase(found, undone);
    }
    facts_.push_back(&c);
    c.fact_ = std::prev(facts_.end());
    c.fact_kept_ = true;
    keep_answer(c, undone);
    while (facts_.size() > limits_.max_facts) {
        const Call& oldest = *facts_.front();
        note_forgotten(std::string_view(oldest.id_).substr(0, oldest.load_end_), oldest.load_number_, oldest.sequence_);
        erase(calls_.find(oldest.id_), undone);
    }
}

void CallLedger::sweep() {
    const std::int64_t now = clock::monotonic_ms();
    Undone undone;
    {
        std::lock_guard lock(mutex_);
        while (!kept_.empty() && kept_.begin()->first <= now) drop_answer(*kept_.begin()->second, undone);
    }
    run(undone);
}

CallLedger::Held CallLedger::held() {
    std::lock_guard lock(mutex_);
    return {kept_.size(), kept_bytes_, calls_.size()};
}

}  // namespace nuvra::host
