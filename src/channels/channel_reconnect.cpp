#include "channels/channel_reconnect.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "channels/channel_connector.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace nuvra {

ChannelReconnect::ChannelReconnect(std::chrono::milliseconds first_delay) : first_delay_(first_delay) {}

ChannelReconnect::Backoff& ChannelReconnect::entry(std::string_view expert_id) {
    auto found = experts_.find(expert_id);
    if (found == experts_.end()) found = experts_.emplace(std::string(expert_id), Backoff{first_delay_}).first;
    return found->second;
}

std::vector<std::string> ChannelReconnect::due(const std::vector<std::string>& down, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    const std::set<std::string, std::less<>> missing(down.begin(), down.end());
    for (auto& [id, backoff] : experts_)
        if (!missing.contains(id)) backoff.waiting = false;
    std::vector<std::string> restarts;
    for (const std::string& id : missing) {
        Backoff& backoff = entry(id);
        if (!backoff.waiting) {
            backoff.waiting = true;
            backoff.restart_at_ms = now_ms + backoff.delay.count();
            continue;
        }
        if (now_ms < backoff.restart_at_ms) continue;
        backoff.waiting = false;
        backoff.delay = std::min(backoff.delay * 2, kMaxDelay);
        restarts.push_back(id);
    }
    return restarts;
}

void ChannelReconnect::connected(std::string_view expert_id) {
    std::lock_guard lock(mutex_);
    const auto found = experts_.find(expert_id);
    if (found == experts_.end()) return;
    found->second.delay = first_delay_;
    found->second.reason.reset();
}

void ChannelReconnect::failed(std::string_view expert_id, std::string reason) {
    std::lock_guard lock(mutex_);
    entry(expert_id).reason = std::move(reason);
}

std::optional<std::string> ChannelReconnect::reason(std::string_view expert_id) const {
    std::lock_guard lock(mutex_);
    const auto found = experts_.find(expert_id);
    return found == experts_.end() ? std::nullopt : found->second.reason;
}

void ChannelReconnect::forget(std::string_view expert_id) {
    std::lock_guard lock(mutex_);
    const auto found = experts_.find(expert_id);
    if (found != experts_.end()) experts_.erase(found);
}

void ChannelReconnect::skipped(std::string_view expert_id, std::string note) {
    std::lock_guard lock(mutex_);
    entry(expert_id).skipped = std::move(note);
}

std::optional<std::string> ChannelReconnect::skipped_note(std::string_view expert_id) const {
    std::lock_guard lock(mutex_);
    const auto found = experts_.find(expert_id);
    return found == experts_.end() ? std::nullopt : found->second.skipped;
}

namespace channel_reconnect {

std::chrono::milliseconds configured_first_delay() {
    return process::development_milliseconds("NUVRA_DEV_CHANNEL_RETRY_MS", std::chrono::milliseconds(1),
                                             ChannelReconnect::kMaxDelay)
        .value_or(ChannelReconnect::kFirstDelay);
}

namespace {

// Brings the expert's bot back under the binding lock, from its binding as it stands now: a binding
// removed, an expert archived or a bot started by a save while this thread waited starts nothing. A
// poisoned lock starts nothing either; the binding commands report it.
void restore_current(ChannelConnectorService& service, const TaskStore& store, std::string_view expert_id) {
    (void)service.binding_lock.with_lock([&] {
        if (service.shutting_down() || service.bot_up(expert_id)) return;
        auto active = channel_binding_rows::active_channel_binding(store, expert_id);
        if (active && *active) restore(service, **active);
    });
}

// The owed replies of connected bots go out again, each only through the bot it is owed to, whichever
// expert that bot serves now (one owed to a bot that runs nowhere waits for it). A resend takes the reply
// out of the owed ones; failing again, it is owed again.
void resend_owed(ChannelConnectorService& service, const TaskStore& store) {
    auto owed = channel_delivery_rows::owed_channel_replies(store);
    if (!owed) {
        std::fputs(fmt::format("[channel] reading the owed replies: {}\n", owed.error().display()).c_str(), stderr);
        return;
    }
    for (const ChannelDeliveryKey& delivery : *owed) {
        if (!service.bot_connected(delivery.bot)) continue;
        if (auto sent = service.resend(store, delivery); !sent)
            std::fputs(fmt::format("[channel] resending {} of {}: {}\n", delivery.delivery_id, delivery.expert_id,
                                   sent.error())
                           .c_str(),
                       stderr);
    }
}

}  // namespace

void restore(ChannelConnectorService& service, const ChannelBindingRecord& binding) {
    auto secret = service.credentials().get(channel_bindings::kBotSecretService,
                                            channel_bindings::bot_secret_account(binding.channel, binding.expert_id));
    if (!secret) {
        service.report_connection_error(binding.expert_id, text::fill("无法读取机器人系统凭据：{}", secret.error().message));
        return;
    }
    if (!*secret) {
        service.report_connection_error(binding.expert_id, "机器人密钥缺失，请解绑后重新绑定。");
        return;
    }
    if (auto started = service.start(binding, **secret); !started)
        service.report_connection_error(binding.expert_id, started.error());
}

void check(ChannelConnectorService& service, const TaskStore& store) {
    for (const std::string& id : service.exited_experts()) (void)service.stop(id);
    auto bindings = channel_binding_rows::list_channel_bindings(store);
    if (!bindings) return;
    std::vector<std::string> down;
    for (const ChannelBindingRecord& binding : *bindings) {
        auto active = channel_binding_rows::active_channel_binding(store, binding.expert_id);
        if (!active || !*active || service.bot_up(binding.expert_id)) continue;
        down.push_back(binding.expert_id);
    }
    for (const std::string& id : service.reconnect().due(down, clock::monotonic_ms())) {
        if (service.shutting_down()) return;
        restore_current(service, store, id);
    }
    resend_owed(service, store);
    service.send_confirmed();
}

void run_restore(ChannelConnectorService& service, const TaskStore& store,
                 const std::vector<ChannelBindingRecord>& bindings, std::stop_token stop) {
    const std::int64_t started_ms = clock::monotonic_ms();
    for (const ChannelBindingRecord& binding : bindings) {
        if (stop.stop_requested()) return;
        restore_current(service, store, binding.expert_id);
    }
    std::fputs(fmt::format("[startup] channel restore completed in {}ms\n", clock::monotonic_ms() - started_ms).c_str(),
               stderr);
    while (clock::sleep_for(service.reconnect().check_interval(), stop)) check(service, store);
}

}  // namespace channel_reconnect
}  // namespace nuvra
