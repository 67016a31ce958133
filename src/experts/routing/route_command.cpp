#include "experts/routing/route_command.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

namespace nuvra::routing {

namespace {

using Kind = CloudClientError::Kind;
using gated_call::CloudCode;
using gated_call::Retry;

constexpr std::array<CloudCode, 4> kRouteCloudCodes{{
    {Kind::NotLoggedIn, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::AuthExpired, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::Offline, ToolErrorCode::NetworkError, Retry::Always},
    {Kind::Api, ToolErrorCode::InternalError, Retry::OnServerError},
}};

constexpr std::array<CloudCode, 3> kUnretriedCloudCodes{{
    {Kind::NotLoggedIn, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::AuthExpired, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::Offline, ToolErrorCode::NetworkError, Retry::Never},
}};

}  // namespace

const CodeTable kRouteCodes{ToolErrorCode::InvalidArgument,
                            ToolErrorCode::InternalError,
                            {kRouteCloudCodes, ToolErrorCode::InternalError}};

const CodeTable kUnretriedRouteCodes{ToolErrorCode::InvalidArgument,
                                     ToolErrorCode::InternalError,
                                     {kUnretriedCloudCodes, ToolErrorCode::InternalError}};

std::expected<Services, std::string> route_services(const AppState& state) {
    auto store = state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto registry = state.get<ToolRegistry>();
    if (!registry) return std::unexpected(registry.error());
    auto cloud = state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    return Services{std::move(*store), std::move(*registry), std::move(*cloud)};
}

RouteTool expert_route_tool(std::string_view expert, std::string_view tool_id, std::string_view tool_version,
                            RouteToolOptions options) {
    std::string call_prefix = fmt::format("{}-route", expert);
    std::ranges::replace(call_prefix, ' ', '-');
    return {.call_prefix = std::move(call_prefix),
            .tool_id = tool_id,
            .tool_version = tool_version,
            .request_not_object = fmt::format("{} request must be an object", expert),
            .decision_not_object = fmt::format("{} route must be an object", expert),
            .options = options};
}

}  // namespace nuvra::routing
