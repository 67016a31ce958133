#include "cloud/commands.hpp"

#include "cloud/cloud_client.hpp"

namespace nuvra {

namespace {

template <class T>
ipc::Reply reply_of(CloudResult<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return result->to_json();
}

}  // namespace

void register_cloud_session_commands(ipc::CommandTable& table) {
    table.add("get_cloud_session", ipc::CommandKind::Sync, {}, [](const ipc::CommandContext& ctx) -> ipc::Reply {
        auto client = ctx.state.get<CloudClient>();
        if (!client) return std::unexpected(client.error());
        return reply_of((*client)->session_status());
    });

    table.add("has_cloud_session", ipc::CommandKind::Sync, {}, [](const ipc::CommandContext& ctx) -> ipc::Reply {
        auto client = ctx.state.get<CloudClient>();
        return ipc::OrderedJson(client && (*client)->token().has_value());
    });

    table.add("cloud_logout", ipc::CommandKind::Sync, {}, [](const ipc::CommandContext& ctx) -> ipc::Reply {
        auto client = ctx.state.get<CloudClient>();
        if (!client) return std::unexpected(client.error());
        if (auto done = (*client)->logout(); !done) return std::unexpected(done.error().display());
        return ipc::OrderedJson(nullptr);
    });

    table.add("get_cloud_account", ipc::CommandKind::Async, {}, [](const ipc::CommandContext& ctx) -> ipc::Reply {
        auto client = ctx.state.get<CloudClient>();
        if (!client) return std::unexpected(client.error());
        return ctx.runtime.run_blocking([cloud = *client]() -> ipc::Reply {
            auto session = cloud->token();
            if (!session) return std::unexpected(session.error().display());
            return reply_of(cloud->account_overview_with_token(*session));
        });
    });
}

}  // namespace nuvra
