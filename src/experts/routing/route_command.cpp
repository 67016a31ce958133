#include "experts/routing/route_command.hpp"

#include <array>

namespace nuvra::routing {

namespace {

using Kind = CloudClientError::Kind;

constexpr std::array<CloudCode, 4> kRouteCloudCodes{{
    {Kind::NotLoggedIn, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::AuthExpired, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::Offline, ToolErrorCode::NetworkError, Retry::Always},
    {Kind::Api, ToolErrorCode::InternalError, Retry::OnServerError},
}};

bool retried(Retry retry, const CloudClientError& error) {
    switch (retry) {
        case Retry::Never:
            return false;
        case Retry::Always:
            return true;
        case Retry::OnServerError:
            return error.status() >= 500 && error.status() <= 599;
    }
    return false;
}

}  // namespace

const CodeTable kRouteCodes{ToolErrorCode::InvalidArgument, ToolErrorCode::InternalError, kRouteCloudCodes};

ToolError cloud_route_error(const CloudClientError& error, std::string text, const CodeTable& table) {
    for (const CloudCode& row : table.cloud)
        if (row.kind == error.kind())
            return gated_call::error(row.code, std::move(text), retried(row.retry, error));
    return gated_call::error(ToolErrorCode::InternalError, std::move(text));
}

std::expected<Services, std::string> route_services(const AppState& state) {
    auto store = state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto registry = state.get<ToolRegistry>();
    if (!registry) return std::unexpected(registry.error());
    auto cloud = state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    return Services{std::move(*store), std::move(*registry), std::move(*cloud)};
}

}  // namespace nuvra::routing
