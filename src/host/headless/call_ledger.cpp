#include "host/headless/call_ledger.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "ipc/page_presence.hpp"

namespace nuvra::host {

namespace {

constexpr std::size_t kMaxSequence = 20;
// Loads remembered per page: a page is loaded anew one load at a time.
constexpr std::size_t kLoadsPerPage = 8;

}  // namespace

std::optional<CallId> CallId::parse(std::string_view text) {
    const std::size_t last = text.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::size_t middle = text.rfind('.', last - 1);
    if (middle == std::string_view::npos) return std::nullopt;
    const std::string_view page = text.substr(0, middle);
    const std::string_view load = text.substr(middle + 1, last - middle - 1);
    const std::string_view sequence = text.substr(last + 1);
    if (!ipc::PagePresence::valid_page_id(page) || !ipc::PagePresence::valid_page_id(load) || sequence.empty() ||
        sequence.size() > kMaxSequence ||
        !std::ranges::all_of(sequence, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return CallId{std::string(page), std::string(load), std::string(text)};
}

CallLedger::CallLedger(Undo undo)
    : CallLedger(std::move(undo), [] {
          Limits limits;
          limits.keep_missed = process::development_milliseconds("NUVRA_DEV_CALL_KEEP_MS", std::chrono::milliseconds(100),
                                                                 limits.keep_missed)
                                   .value_or(limits.keep_missed);
          return limits;
      }()) {}

void CallLedger::forget(std::map<std::string, std::shared_ptr<Call>, std::less<>>::iterator it, Undone& undone) {
    Call& call = *it->second;
    if (call.missed_ && !call.handed_ && call.pending_->reply) undone.emplace_back(call.name_, *call.pending_->reply);
    calls_.erase(it);
}

void CallLedger::run(Undone& undone) {
    for (const auto& [name, reply] : undone) undo_(name, reply);
}

std::shared_ptr<CallLedger::Call> CallLedger::join(const CallId& id, std::string_view name, bool& first) {
    Undone undone;
    std::shared_ptr<Call> call;
    {
        std::lock_guard lock(mutex_);
        auto& loads = loads_[id.page];
        if (std::ranges::find(loads, id.load) == loads.end()) {
            // The page was loaded anew: what its earlier loads missed, they will never come back for.
            loads.push_back(id.load);
            if (loads.size() > kLoadsPerPage) loads.erase(loads.begin());
            for (auto it = calls_.begin(); it != calls_.end();) {
                const Call& kept = *it->second;
                if (kept.id_.page == id.page && kept.id_.load != id.load && kept.missed_ && !kept.handed_)
                    forget(it++, undone);
                else
                    ++it;
            }
        }
        const auto found = calls_.find(id.text);
        if (found != calls_.end()) {
            first = false;
            if (found->second->name_ == name) call = found->second;
        } else {
            // Room for it: the oldest answered call goes first.
            while (calls_.size() >= limits_.max_calls) {
                auto oldest = calls_.end();
                for (auto it = calls_.begin(); it != calls_.end(); ++it)
                    if (it->second->answered_ && (oldest == calls_.end() || it->second->answered_ms_ < oldest->second->answered_ms_))
                        oldest = it;
                if (oldest == calls_.end()) break;
                forget(oldest, undone);
            }
            first = true;
            call = std::make_shared<Call>();
            call->id_ = id;
            call->name_ = std::string(name);
            calls_.emplace(id.text, call);
        }
    }
    run(undone);
    return call;
}

void CallLedger::finish(const std::shared_ptr<Call>& call, ipc::Reply reply) {
    {
        std::lock_guard lock(mutex_);
        call->answered_ = true;
        call->answered_ms_ = clock::monotonic_ms();
    }
    call->pending_->answer(std::move(reply));
}

void CallLedger::handed(const std::shared_ptr<Call>& call, bool reached, std::size_t bytes) {
    Undone undone;
    {
        std::lock_guard lock(mutex_);
        const auto found = calls_.find(call->id_.text);
        const bool kept = found != calls_.end() && found->second == call;
        if (reached) {
            call->handed_ = true;
            if (kept && bytes > limits_.max_handed_bytes) calls_.erase(found);
        } else if (!call->handed_) {
            call->missed_ = true;
            const auto loads = loads_.find(call->id_.page);
            const bool superseded = loads != loads_.end() && !loads->second.empty() && loads->second.back() != call->id_.load;
            if (!kept) {
                // Pushed out while it ran: nobody can come back for it.
                if (call->pending_->reply) undone.emplace_back(call->name_, *call->pending_->reply);
            } else if (superseded) {
                forget(found, undone);
            }
        }
    }
    run(undone);
}

void CallLedger::sweep() {
    const std::int64_t now = clock::monotonic_ms();
    Undone undone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            const Call& call = *it->second;
            const auto keep = call.handed_ ? limits_.keep_handed : limits_.keep_missed;
            if (call.answered_ && call.answered_ms_ + keep.count() <= now)
                forget(it++, undone);
            else
                ++it;
        }
        std::erase_if(loads_, [&](const auto& page) {
            return std::ranges::none_of(calls_, [&](const auto& call) { return call.second->id_.page == page.first; });
        });
    }
    run(undone);
}

}  // namespace nuvra::host
