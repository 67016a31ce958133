#include "ipc/dispatcher.hpp"

#include <cstdio>

namespace nuvra::ipc {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

void CommandTable::add(std::string name, CommandKind kind, Handler handler) {
    if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) {
        refuse(fmt::format("command `{}` has a name of {} bytes; command names have {} to {}", name,
                           name.size(), kShortestCommandName, kLongestCommandName));
        return;
    }
    if (index_.contains(name)) {
        refuse(fmt::format("command `{}` is registered twice", name));
        return;
    }
    index_.emplace(name, entries_.size());
    entries_.push_back({std::move(name), kind, std::move(handler), {}});
}

void CommandTable::on_unanswered(std::string_view name, Unanswered undo) {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) {
        refuse(fmt::format("command `{}` is not registered, so nothing can undo its unanswered calls", name));
        return;
    }
    entries_[it->second].unanswered = std::move(undo);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

namespace {

// A handler that throws is a bug, but it still answers its call instead of ending the process.
Reply run_handler(const CommandTable::Entry& entry, const CommandContext& ctx, const Json& args) {
    try {
        return entry.handler(ctx, args);
    } catch (const WaitRefused& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("command {} failed: {}", entry.name, e.what()));
    } catch (...) {
        return std::unexpected(fmt::format("command {} failed", entry.name));
    }
}

}  // namespace

bool Dispatcher::dispatch(const std::string& name, Json args, Responder& respond, std::vector<CallClaim> claims,
                          NotTaken not_taken) {
    if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return false;
    const CommandTable::Entry* entry = table_.find(name);
    if (!entry) return false;
    // Neither kind runs on the thread that delivers the call: a synchronous body blocks a thread of its
    // own until it is done, so a slow one holds up neither the window nor any other call.
    ThreadPool& pool = entry->kind == CommandKind::Sync ? runtime_.sync_pool : runtime_.async_pool;
    auto responder = std::make_shared<Responder>(std::move(respond));
    const bool queued = pool.post([this, entry, args = std::move(args), claims = std::move(claims), responder]() {
        // Judged as the body is about to run (a take-over made while the call waited counts), and again
        // by the store inside each write the body makes.
        std::shared_ptr<const CallClaims> under;
        if (!claims.empty()) {
            if (auto fence = state_.find<ClaimFence>()) {
                if (auto refused = fence->refusal(claims)) return (*responder)(std::unexpected(std::move(*refused)));
                under = std::make_shared<const CallClaims>(CallClaims{std::move(fence), std::move(claims)});
            }
        }
        const CallClaimsScope scope(std::move(under));
        (*responder)(run_handler(*entry, CommandContext{state_, shell_, runtime_, entry->name}, args));
    });
    if (!queued) {
        if (not_taken) not_taken();
        (*responder)(std::unexpected(std::string("the application is shutting down")));
    }
    return true;
}

void Dispatcher::unanswered(const std::string& name, const Reply& reply) {
    if (!reply) return;
    const CommandTable::Entry* entry = table_.find(name);
    if (!entry || !entry->unanswered) return;
    runtime_.sync_pool.post([this, entry, value = *reply]() {
        try {
            entry->unanswered(CommandContext{state_, shell_, runtime_, entry->name}, value);
        } catch (const std::exception& e) {
            fmt::print(stderr, "[ipc] undoing an unanswered {} failed: {}\n", entry->name, e.what());
        }
    });
}

bool Dispatcher::takes_back(std::string_view name) const {
    const CommandTable::Entry* entry = table_.find(name);
    return entry && entry->unanswered;
}

void Dispatcher::handle(const std::string& name, Json args, Responder respond, std::vector<CallClaim> claims,
                        NotTaken not_taken) {
    if (!dispatch(name, std::move(args), respond, std::move(claims), std::move(not_taken)))
        respond(std::unexpected(fmt::format("Command {} not found", json_record::shown_plain(name))));
}

Reply bounded(Reply reply) {
    if (reply || reply.error().size() <= kLongestErrorChars) return reply;
    return std::unexpected(json_record::shown_plain(reply.error(), kLongestErrorChars, kLongestErrorChars));
}

}  // namespace nuvra::ipc
