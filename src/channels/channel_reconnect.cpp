#include "channels/channel_reconnect.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "channels/channel_connector.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"

namespace nuvra {

std::vector<std::string> ChannelReconnect::due(const std::vector<std::string>& without_sidecar, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    const std::set<std::string, std::less<>> missing(without_sidecar.begin(), without_sidecar.end());
    for (auto& [id, backoff] : experts_)
        if (!missing.contains(id)) backoff.waiting = false;
    std::vector<std::string> restarts;
    for (const std::string& id : missing) {
        Backoff& backoff = experts_[id];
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
    if (found != experts_.end()) found->second.delay = kFirstDelay;
}

void ChannelReconnect::forget(std::string_view expert_id) {
    std::lock_guard lock(mutex_);
    const auto found = experts_.find(expert_id);
    if (found != experts_.end()) experts_.erase(found);
}

namespace channel_reconnect {
namespace {

void report(ChannelConnectorService& service, const ChannelBindingRecord& binding, std::string message) {
    if (!service.journal()) return;
    (void)service.journal()->record(binding.expert_id, 0, channel_events::kError,
                                    nlohmann::json{{"message", std::move(message)}});
}

// Brings the expert's bot back under the binding lock, from its binding as it stands now: a binding
// removed, an expert archived or a bot started by a save while this thread waited starts nothing. A
// poisoned lock starts nothing either; the binding commands report it.
void restore_current(ChannelConnectorService& service, const TaskStore& store, std::string_view expert_id) {
    (void)service.binding_lock.with_lock([&] {
        if (service.shutting_down() || service.running_generation(expert_id)) return;
        auto active = channel_binding_rows::active_channel_binding(store, expert_id);
        if (active && *active) restore(service, **active);
    });
}

}  // namespace

void restore(ChannelConnectorService& service, const ChannelBindingRecord& binding) {
    auto secret = service.credentials().get(channel_bindings::kBotSecretService,
                                            channel_bindings::bot_secret_account(binding.channel, binding.expert_id));
    if (!secret) {
        report(service, binding, text::fill("无法读取机器人系统凭据：{}", secret.error().message));
        return;
    }
    if (!*secret) {
        report(service, binding, "机器人密钥缺失，请解绑后重新绑定。");
        return;
    }
    if (auto started = service.start(binding, **secret); !started) report(service, binding, started.error());
}

void check(ChannelConnectorService& service, const TaskStore& store) {
    for (const std::string& id : service.exited_experts()) (void)service.stop(id);
    auto bindings = channel_binding_rows::list_channel_bindings(store);
    if (!bindings) return;
    std::vector<std::string> missing;
    for (const ChannelBindingRecord& binding : *bindings) {
        auto active = channel_binding_rows::active_channel_binding(store, binding.expert_id);
        if (!active || !*active || service.running_generation(binding.expert_id)) continue;
        missing.push_back(binding.expert_id);
    }
    for (const std::string& id : service.reconnect().due(missing, clock::monotonic_ms())) {
        if (service.shutting_down()) return;
        restore_current(service, store, id);
    }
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
    while (clock::sleep_for(ChannelReconnect::kCheckInterval, stop)) check(service, store);
}

}  // namespace channel_reconnect
}  // namespace nuvra
