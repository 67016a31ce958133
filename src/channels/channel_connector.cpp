#include "channels/channel_connector.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra {

ChannelConnectorService::ChannelConnectorService(std::shared_ptr<CredentialStore> credentials)
    : credentials_(std::move(credentials)) {}

std::expected<void, std::string> ChannelConnectorService::stop(std::string_view /*expert_id*/) {
    // No bot runs until the channel connectors exist.
    return {};
}

void ChannelConnectorService::shutdown() { shutting_down_.store(true, std::memory_order_release); }

namespace channel_bindings {

std::string bot_secret_account(ChannelKind channel, std::string_view expert_id) {
    return fmt::format("{}:{}", channel_name(channel), expert_id);
}

std::expected<void, std::string> delete_binding_secret(CredentialStore& credentials, std::string_view expert_id,
                                                       ChannelKind channel) {
    auto removed = credentials.remove(kBotSecretService, bot_secret_account(channel, expert_id));
    if (removed) return {};
    const CredentialError& error = removed.error();
    if (error.kind == CredentialError::Kind::Unavailable)
        return std::unexpected(text::fill("无法打开系统凭据存储：{}", error.message));
    return std::unexpected(text::fill("清理机器人系统凭据失败：{}", error.message));
}

}  // namespace channel_bindings
}  // namespace nuvra
