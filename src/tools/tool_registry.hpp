#pragma once

// Tool definitions, the registry that holds them, and the records of one tool run: the invocation
// handed to the access gate before the run and the result handed to it after.

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/lock.hpp"
#include "tools/json_schema.hpp"

namespace nuvra {

// Numbers tool call ids and material-package folders; the first value taken is 1.
extern std::atomic<std::uint64_t> TOOL_CALL_SEQUENCE;

// Takes the next value of TOOL_CALL_SEQUENCE in one atomic step.
std::uint64_t next_tool_call_sequence();

// "{prefix}-{unix ms}-{process id}-{sequence}".
std::string tool_call_id(std::string_view prefix, std::uint64_t sequence);

namespace tool_registry {

using Json = nlohmann::json;

inline constexpr std::string_view kCoreVersion = "2.0.0";
inline constexpr std::string_view kContractVersion = "1.0";
// The version of every built-in tool.
inline constexpr std::string_view kBuiltinToolVersion = "2.0.0";

inline constexpr std::array<std::string_view, 9> kKnownPermissions{
    "filesystem.read", "filesystem.write", "browser.use",     "network.request",   "cloud.nuvra",
    "process.media",   "clipboard.read",   "clipboard.write", "notifications.send"};

// "unix-ms:{}" of now (0 before the epoch).
std::string unix_ms_stamp();

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

// MAJOR.MINOR.PATCH, everything from the first "-" ignored; each part digits after at most one "+".
std::optional<Version> parse_version(std::string_view text);
// The text against the core version; a text that does not parse is greater than every version.
std::strong_ordering compare_versions(std::string_view text);

}  // namespace tool_registry

enum class ToolErrorCode : std::uint8_t {
    InvalidArgument,
    NotFound,
    PermissionDenied,
    AuthRequired,
    ConfirmationRequired,
    Conflict,
    RateLimited,
    Timeout,
    Cancelled,
    DependencyUnavailable,
    NetworkError,
    ProcessError,
    StorageFull,
    ResultTooLarge,
    Unsupported,
    InternalError,
};

template <>
struct json_record::EnumTraits<ToolErrorCode> {
    static constexpr std::array<std::string_view, 16> names{
        "INVALID_ARGUMENT",       "NOT_FOUND",     "PERMISSION_DENIED", "AUTH_REQUIRED",
        "CONFIRMATION_REQUIRED",  "CONFLICT",      "RATE_LIMITED",      "TIMEOUT",
        "CANCELLED",              "DEPENDENCY_UNAVAILABLE", "NETWORK_ERROR", "PROCESS_ERROR",
        "STORAGE_FULL",           "RESULT_TOO_LARGE", "UNSUPPORTED",    "INTERNAL_ERROR"};
    static constexpr bool object_form = false;
};

struct ToolError {
    ToolErrorCode code = ToolErrorCode::InternalError;
    std::string message;
    std::string user_message;
    bool retryable = false;
    std::optional<json_record::Json> details;  // an object; written as null when absent

    static constexpr std::string_view record_name = "ToolError";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("code", &ToolError::code),
                          json_record::field("message", &ToolError::message),
                          json_record::field("userMessage", &ToolError::user_message),
                          json_record::field("retryable", &ToolError::retryable),
                          json_record::field("details", &ToolError::details)};
    }
};

struct ToolRetryPolicy {
    std::uint32_t max_attempts = 1;
    std::uint64_t initial_backoff_ms = 0;
    std::uint64_t max_backoff_ms = 0;
    double backoff_multiplier = 1.0;
    std::vector<ToolErrorCode> retryable_codes;
};

struct ToolExecutionPolicy {
    std::uint64_t timeout_ms = 0;
    ToolRetryPolicy retry;
    std::uint32_t max_concurrency = 1;
    bool cancellable = true;
    std::uint8_t idempotency = 1;
};

struct ToolDefinition {
    std::string id;
    std::string name;
    std::string module;
    std::string version;
    std::string contract_version;
    std::string minimum_core_version;
    std::string description;
    std::vector<std::string> permissions;
    json_record::Json input_schema;
    json_record::Json output_schema;
    ToolExecutionPolicy execution;
    bool destructive = false;
    std::uint8_t risk_level = 0;
    std::uint8_t side_effect_level = 0;
};

enum class ExecutionMode : std::uint8_t { Auto, Confirm, Answer };

struct ToolInvocation {
    std::string contract_version;
    std::string call_id;
    std::string task_id;
    std::string step_id;
    std::string user_id;
    std::string expert_id;
    std::string tool_id;
    std::string tool_version;
    json_record::Json input = json_record::Json::object();  // an object
    std::string requested_at;
    // A caller's own key of the call, never read by the gate ("short-video:{task id}").
    std::optional<std::string> idempotency_key;
};

struct ToolResult {
    std::string contract_version;
    std::string call_id;
    std::string task_id;
    std::string step_id;
    bool ok = false;
    std::optional<json_record::Json> output;  // an object
    std::optional<ToolError> error;
    std::uint32_t attempt = 1;
    std::string started_at;
    std::string finished_at;
    std::uint64_t duration_ms = 0;

    static ToolResult success(const ToolInvocation& invocation, json_record::Json output, std::uint32_t attempt,
                              std::string started_at, std::string finished_at, std::uint64_t duration_ms);
    static ToolResult failure(const ToolInvocation& invocation, ToolError error, std::uint32_t attempt,
                              std::string started_at, std::string finished_at, std::uint64_t duration_ms);
};

class ToolRegistryError {
public:
    enum class Kind : std::uint8_t {
        DuplicateTool,
        ToolNotFound,
        InvalidDefinition,
        UnsupportedContract,
        IncompatibleCoreVersion,
        UnknownPermission,
        InvalidSchema,
        InvalidInput,
        InvalidOutput,
        VersionMismatch,
        ConfirmationRequired,
        ToolsDisabled,
        InvalidResult,
        LockPoisoned,
    };

    static ToolRegistryError duplicate_tool(std::string id) { return {Kind::DuplicateTool, std::move(id)}; }
    static ToolRegistryError tool_not_found(std::string id) { return {Kind::ToolNotFound, std::move(id)}; }
    static ToolRegistryError invalid_definition(std::string m) { return {Kind::InvalidDefinition, std::move(m)}; }
    static ToolRegistryError unsupported_contract(std::string v) { return {Kind::UnsupportedContract, std::move(v)}; }
    static ToolRegistryError incompatible_core_version(std::string v) {
        return {Kind::IncompatibleCoreVersion, std::move(v)};
    }
    static ToolRegistryError unknown_permission(std::string p) { return {Kind::UnknownPermission, std::move(p)}; }
    static ToolRegistryError invalid_schema(std::string m) { return {Kind::InvalidSchema, std::move(m)}; }
    static ToolRegistryError invalid_input(std::vector<std::string> texts) { return {Kind::InvalidInput, std::move(texts)}; }
    static ToolRegistryError invalid_output(std::vector<std::string> texts) {
        return {Kind::InvalidOutput, std::move(texts)};
    }
    static ToolRegistryError version_mismatch(std::string expected, std::string actual) {
        return {Kind::VersionMismatch, {std::move(expected), std::move(actual)}};
    }
    static ToolRegistryError confirmation_required() { return {Kind::ConfirmationRequired, std::vector<std::string>{}}; }
    static ToolRegistryError tools_disabled() { return {Kind::ToolsDisabled, std::vector<std::string>{}}; }
    static ToolRegistryError invalid_result(std::string m) { return {Kind::InvalidResult, std::move(m)}; }
    static ToolRegistryError lock_poisoned() { return {Kind::LockPoisoned, std::vector<std::string>{}}; }

    Kind kind() const { return kind_; }
    // The single payload text (id, message, version, permission), or the validation texts.
    const std::vector<std::string>& payload() const { return payload_; }
    std::string display() const;

private:
    ToolRegistryError(Kind kind, std::string text) : kind_(kind), payload_{std::move(text)} {}
    ToolRegistryError(Kind kind, std::vector<std::string> texts) : kind_(kind), payload_(std::move(texts)) {}
    Kind kind_;
    std::vector<std::string> payload_;
};

template <class T>
using RegistryResult = std::expected<T, ToolRegistryError>;

namespace tool_registry {

// A compiled JSON Schema whose root is an object.
RegistryResult<std::shared_ptr<const json_schema::Schema>> compile_schema(const Json& schema);
// Compiles the schema anew and checks the value; every failure as one "字段 … 不符合协议（schema …）：…" text.
std::expected<void, std::vector<std::string>> validate_json(const Json& schema, const Json& instance);

// The part of a built-in tool's definition that every built-in tool fills alike: its id, display name,
// owning module, description and permissions, with the built-in version, the contract version and the
// core version as the minimum. The caller adds the schemas, the execution policy and the classification.
ToolDefinition builtin_definition(std::string_view id, std::string_view name, std::string_view module,
                                  std::string_view description, std::vector<std::string> permissions);

// The definition of "system.status", the first built-in tool.
ToolDefinition system_status_definition();

}  // namespace tool_registry

class ToolRegistry {
public:
    ToolRegistry() = default;

    // Checks the definition (see tool_registry.cpp for the order) and stores it with its compiled schemas.
    RegistryResult<void> register_tool(ToolDefinition definition);
    RegistryResult<ToolDefinition> get(std::string_view id) const;
    // Every definition, ascending byte order of ids.
    RegistryResult<std::vector<ToolDefinition>> list() const;
    // Mode first, then contract, definition, version and input schema.
    RegistryResult<ToolDefinition> validate_invocation(const ToolInvocation& invocation, ExecutionMode mode,
                                                       bool confirmed) const;
    RegistryResult<void> validate_result(const ToolInvocation& invocation, const ToolResult& result) const;

private:
    struct Entry {
        ToolDefinition definition;
        std::shared_ptr<const json_schema::Schema> input;
        std::shared_ptr<const json_schema::Schema> output;
    };
    RegistryResult<std::shared_ptr<const Entry>> find(std::string_view id) const;

    SharedGuarded<std::unordered_map<std::string, std::shared_ptr<const Entry>>> tools_;
};

}  // namespace nuvra
