#include "channels/channel_bindings.hpp"

#include "channels/channel_reconnect.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace nuvra::channel_bindings {
namespace {

std::unexpected<std::string> credential_failure(const CredentialError& error, std::string_view failed_template) {
    if (error.kind == CredentialError::Kind::Unavailable)
        return std::unexpected(text::fill("无法打开系统凭据存储：{}", error.message));
    return std::unexpected(text::fill(failed_template, error.message));
}

}  // namespace

std::expected<ChannelBindingRecord, std::string> save_binding(const TaskStore& store,
                                                              ChannelConnectorService& connector,
                                                              const SaveChannelBindingRequest& request) {
    if (text::trim(request.external_bot_id).empty()) return std::unexpected(std::string("机器人ID不能为空。"));
    if (text::trim(request.display_name).empty()) return std::unexpected(std::string("机器人名称不能为空。"));
    if (text::trim(request.secret).empty()) return std::unexpected(std::string("机器人密钥不能为空。"));
    if (auto available = shown(channel_binding_rows::ensure_channel_bot_available(store, request)); !available)
        return std::unexpected(std::move(available.error()));
    auto old = shown(channel_binding_rows::channel_binding(store, request.expert_id));
    if (!old) return std::unexpected(std::move(old.error()));

    CredentialStore& credentials = connector.credentials();
    const std::string account = bot_secret_account(request.channel, request.expert_id);
    auto previous = credentials.get(kBotSecretService, account);
    if (!previous) return credential_failure(previous.error(), "读取机器人系统凭据失败：{}");
    if (auto stored = credentials.set(kBotSecretService, account, request.secret); !stored)
        return credential_failure(stored.error(), "保存机器人系统凭据失败：{}");

    auto saved = shown(channel_binding_rows::save_channel_binding_metadata(store, request));
    if (!saved) {
        if (*previous) {
            (void)credentials.set(kBotSecretService, account, **previous);
        } else {
            (void)credentials.remove(kBotSecretService, account);
        }
        return std::unexpected(std::move(saved.error()));
    }

    connector.reconnect().forget(request.expert_id);
    if (auto started = connector.start(*saved, request.secret); !started)
        connector.report_connection_error(request.expert_id, started.error());
    if (*old && (*old)->channel != request.channel)
        if (auto removed = delete_binding_secret(credentials, request.expert_id, (*old)->channel); !removed)
            return std::unexpected(std::move(removed.error()));
    return std::move(*saved);
}

std::expected<bool, std::string> delete_binding(const TaskStore& store, ChannelConnectorService& connector,
                                                std::string_view expert_id) {
    if (auto stopped = connector.stop(expert_id); !stopped) return std::unexpected(std::move(stopped.error()));
    auto binding = shown(channel_binding_rows::channel_binding(store, expert_id));
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (!*binding) return false;
    if (auto removed = delete_binding_secret(connector.credentials(), expert_id, (*binding)->channel); !removed)
        return std::unexpected(std::move(removed.error()));
    connector.reconnect().forget(expert_id);
    return shown(channel_binding_rows::delete_channel_binding_metadata(store, expert_id));
}

}  // namespace nuvra::channel_bindings
