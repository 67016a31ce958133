#include "experts/routing/route_command.hpp"

#include <array>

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

ToolDefinition route_tool_definition(const RouteToolNames& names, nlohmann::json input_schema,
                                     nlohmann::json output_schema, RouteToolMarkers markers) {
    ToolDefinition definition;
    definition.id = std::string(names.id);
    definition.name = std::string(names.name);
    definition.module = std::string(names.module);
    definition.version = std::string(names.version);
    definition.contract_version = std::string(tool_registry::kContractVersion);
    definition.minimum_core_version = "2.0.0";
    definition.description = std::string(names.description);
    definition.permissions = {"cloud.nuvra"};
    definition.input_schema = std::move(input_schema);
    definition.output_schema = std::move(output_schema);
    definition.execution = ToolExecutionPolicy{
        .timeout_ms = 1'200'000,
        .retry = ToolRetryPolicy{.max_attempts = 1,
                                 .initial_backoff_ms = 0,
                                 .max_backoff_ms = 0,
                                 .backoff_multiplier = 1.0,
                                 .retryable_codes = {}},
        .max_concurrency = 4,
        .cancellable = true,
        .idempotency = markers.idempotency,
    };
    definition.destructive = false;
    definition.risk_level = markers.risk_level;
    definition.side_effect_level = markers.side_effect_level;
    return definition;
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
