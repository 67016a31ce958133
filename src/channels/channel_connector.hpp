#pragma once

// The messaging-bot connectors of the experts.
//
// For now the service holds what the expert commands need of it: the binding lock, the per-expert stop
// and the shutdown at window destruction, with no bot processes behind them yet. Locating the channel
// sidecar, the event journal and the bots themselves come with the channel commands.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/lock.hpp"
#include "host/credential_store.hpp"
#include "store/channel_binding_rows.hpp"

namespace nuvra {

class ChannelConnectorService {
public:
    explicit ChannelConnectorService(std::shared_ptr<CredentialStore> credentials);

    ChannelConnectorService(const ChannelConnectorService&) = delete;
    ChannelConnectorService& operator=(const ChannelConnectorService&) = delete;

    // Held for the whole of an expert's archive or deletion and of a binding's save or deletion, so none
    // of them runs beside another. A holder that throws poisons it.
    Guarded<void> binding_lock;

    // Stops the expert's bot; an expert without a running bot succeeds with no effect.
    std::expected<void, std::string> stop(std::string_view expert_id);

    // Stops every bot in turn, ignoring their errors.
    void shutdown();
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

    CredentialStore& credentials() const { return *credentials_; }

private:
    std::shared_ptr<CredentialStore> credentials_;
    std::atomic<bool> shutting_down_{false};
};

// The poisoned binding lock, as the commands that take it report it.
inline constexpr std::string_view kBindingLockUnavailable = "机器人绑定锁不可用。";

namespace channel_bindings {

inline constexpr std::string_view kBotSecretService = "com.orvane.ecommerce.assistant.channel-bot";

// The credential-store account of an expert's bot secret: "{channel}:{expert id}".
std::string bot_secret_account(ChannelKind channel, std::string_view expert_id);

// Removes the expert's bot secret; a missing secret counts as removed. Fails with
// "无法打开系统凭据存储：{}" when the store cannot be opened and "清理机器人系统凭据失败：{}" when the
// removal fails.
std::expected<void, std::string> delete_binding_secret(CredentialStore& credentials, std::string_view expert_id,
                                                       ChannelKind channel);

}  // namespace channel_bindings
}  // namespace nuvra
