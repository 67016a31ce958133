#include "tools/tool_registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra {

std::atomic<std::uint64_t> TOOL_CALL_SEQUENCE{1};

std::uint64_t next_tool_call_sequence() { return TOOL_CALL_SEQUENCE.fetch_add(1, std::memory_order_seq_cst); }

namespace {

std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

}  // namespace

std::string tool_call_id(std::string_view prefix, std::uint64_t sequence) {
    return fmt::format("{}-{}-{}-{}", prefix, unix_ms_now(), static_cast<long>(::getpid()), sequence);
}

// --- records

ToolResult ToolResult::success(const ToolInvocation& invocation, json_record::Json output, std::uint32_t attempt,
                               std::string started_at, std::string finished_at, std::uint64_t duration_ms) {
    ToolResult result{std::string(tool_registry::kContractVersion), invocation.call_id, invocation.task_id,
                      invocation.step_id, true, std::move(output), std::nullopt, attempt, std::move(started_at),
                      std::move(finished_at), duration_ms};
    return result;
}

ToolResult ToolResult::failure(const ToolInvocation& invocation, ToolError error, std::uint32_t attempt,
                               std::string started_at, std::string finished_at, std::uint64_t duration_ms) {
    ToolResult result{std::string(tool_registry::kContractVersion), invocation.call_id, invocation.task_id,
                      invocation.step_id, false, std::nullopt, std::move(error), attempt, std::move(started_at),
                      std::move(finished_at), duration_ms};
    return result;
}

std::string ToolRegistryError::display() const {
    const std::string& first = payload_.empty() ? std::string() : payload_.front();
    switch (kind_) {
        case Kind::DuplicateTool: return fmt::format("tool is already registered: {}", first);
        case Kind::ToolNotFound: return fmt::format("tool is not registered: {}", first);
        case Kind::InvalidDefinition: return fmt::format("invalid tool definition: {}", first);
        case Kind::UnsupportedContract: return fmt::format("unsupported tool contract: {}", first);
        case Kind::IncompatibleCoreVersion: return fmt::format("tool requires core version {}", first);
        case Kind::UnknownPermission: return fmt::format("unknown tool permission: {}", first);
        case Kind::InvalidSchema: return fmt::format("invalid JSON Schema: {}", first);
        case Kind::InvalidInput: return fmt::format("tool input is invalid: {}", joined(payload_));
        case Kind::InvalidOutput: return fmt::format("tool output is invalid: {}", joined(payload_));
        case Kind::VersionMismatch:
            return fmt::format("tool version mismatch: expected {}, got {}", first,
                               payload_.size() > 1 ? payload_[1] : std::string());
        case Kind::ConfirmationRequired: return "execution mode requires confirmation";
        case Kind::ToolsDisabled: return "execution mode does not allow tools";
        case Kind::InvalidResult: return fmt::format("invalid tool result: {}", first);
        case Kind::LockPoisoned: return "tool registry lock is poisoned";
    }
    return {};
}

namespace tool_registry {

std::string unix_ms_stamp() { return fmt::format("unix-ms:{}", unix_ms_now()); }

std::optional<Version> parse_version(std::string_view text) {
    if (const auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly three parts
        std::string_view part = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    }
    return Version{parts[0], parts[1], parts[2]};
}

std::strong_ordering compare_versions(std::string_view text) {
    const auto version = parse_version(text);
    if (!version) return std::strong_ordering::greater;
    return *version <=> *parse_version(kCoreVersion);
}

RegistryResult<std::shared_ptr<const json_schema::Schema>> compile_schema(const Json& schema) {
    if (!schema.is_object()) return std::unexpected(ToolRegistryError::invalid_schema("schema root must be an object"));
    auto compiled = json_schema::Schema::compile(schema);
    if (!compiled) return std::unexpected(ToolRegistryError::invalid_schema(compiled.error()));
    return std::make_shared<const json_schema::Schema>(std::move(*compiled));
}

namespace {

std::expected<void, std::vector<std::string>> check(const json_schema::Schema& schema, const Json& instance) {
    auto errors = schema.validate(instance);
    if (errors.empty()) return {};
    std::vector<std::string> texts;
    texts.reserve(errors.size());
    for (const auto& error : errors)
        texts.push_back(
            fmt::format("字段 {} 不符合协议（schema {}）：{}", error.instance_pointer, error.schema_pointer, error.message));
    return std::unexpected(std::move(texts));
}

}  // namespace

std::expected<void, std::vector<std::string>> validate_json(const Json& schema, const Json& instance) {
    auto compiled = compile_schema(schema);
    if (!compiled) return std::unexpected(std::vector<std::string>{compiled.error().display()});
    return check(**compiled, instance);
}

ToolDefinition builtin_definition(std::string_view id, std::string_view name, std::string_view module,
                                  std::string_view description, std::vector<std::string> permissions) {
    ToolDefinition definition;
    definition.id = std::string(id);
    definition.name = std::string(name);
    definition.module = std::string(module);
    definition.version = std::string(kBuiltinToolVersion);
    definition.contract_version = std::string(kContractVersion);
    definition.minimum_core_version = std::string(kCoreVersion);
    definition.description = std::string(description);
    definition.permissions = std::move(permissions);
    return definition;
}

ToolDefinition system_status_definition() {
    ToolDefinition definition =
        builtin_definition("system.status", "系统自检", "nuvra-core", "检查本地工具执行链路是否可用", {});
    definition.input_schema = Json{{"type", "object"}, {"additionalProperties", false}};
    definition.output_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", Json::array({"status", "registeredTools", "callId"})},
        {"properties",
         {{"status", {{"const", "ok"}}},
          {"registeredTools", {{"type", "integer"}, {"minimum", 1}}},
          {"callId", {{"type", "string"}, {"minLength", 1}}}}}};
    // One attempt.
    definition.execution = {.timeout_ms = 5000, .max_concurrency = 1, .cancellable = false, .idempotency = 3};
    definition.destructive = false;
    definition.risk_level = 0;
    definition.side_effect_level = 0;
    return definition;
}

}  // namespace tool_registry

// --- registry

namespace {

constexpr std::string_view kRequiredFields = "id, module, name, description and semantic versions are required";
constexpr std::string_view kPolicyOutOfRange = "execution policy is outside supported limits";

bool valid_tool_token(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

RegistryResult<void> check_definition(const ToolDefinition& d) {
    using tool_registry::parse_version;
    if (!valid_tool_token(d.id) || !valid_tool_token(d.module) || text::trim(d.name).empty() ||
        text::trim(d.description).empty() || !parse_version(d.version) || !parse_version(d.minimum_core_version))
        return std::unexpected(ToolRegistryError::invalid_definition(std::string(kRequiredFields)));
    if (d.contract_version != tool_registry::kContractVersion)
        return std::unexpected(ToolRegistryError::unsupported_contract(d.contract_version));
    if (tool_registry::compare_versions(d.minimum_core_version) == std::strong_ordering::greater)
        return std::unexpected(ToolRegistryError::incompatible_core_version(d.minimum_core_version));
    std::vector<std::string_view> seen;
    for (const auto& permission : d.permissions) {
        const auto& known = tool_registry::kKnownPermissions;
        if (std::find(known.begin(), known.end(), permission) == known.end())
            return std::unexpected(ToolRegistryError::unknown_permission(permission));
        if (std::find(seen.begin(), seen.end(), permission) != seen.end())
            return std::unexpected(ToolRegistryError::invalid_definition(fmt::format("duplicate permission: {}", permission)));
        seen.push_back(permission);
    }
    const auto& policy = d.execution;
    // A multiplier that is not a number is not below 1.0.
    if (policy.timeout_ms < 1000 || policy.timeout_ms > 3'600'000 || policy.max_concurrency < 1 ||
        policy.max_concurrency > 64 || policy.retry.max_attempts < 1 || policy.retry.max_attempts > 5 ||
        policy.retry.backoff_multiplier < 1.0)
        return std::unexpected(ToolRegistryError::invalid_definition(std::string(kPolicyOutOfRange)));
    return {};
}

}  // namespace

RegistryResult<void> ToolRegistry::register_tool(ToolDefinition definition) {
    if (auto checked = check_definition(definition); !checked) return checked;
    auto input = tool_registry::compile_schema(definition.input_schema);
    if (!input) return std::unexpected(input.error());
    auto output = tool_registry::compile_schema(definition.output_schema);
    if (!output) return std::unexpected(output.error());

    std::string id = definition.id;
    auto entry = std::make_shared<const Entry>(Entry{std::move(definition), std::move(*input), std::move(*output)});
    auto stored = tools_.with_write([&](auto& tools) { return tools.emplace(id, std::move(entry)).second; });
    if (!stored) return std::unexpected(ToolRegistryError::lock_poisoned());
    if (!*stored) return std::unexpected(ToolRegistryError::duplicate_tool(std::move(id)));
    return {};
}

RegistryResult<std::shared_ptr<const ToolRegistry::Entry>> ToolRegistry::find(std::string_view id) const {
    auto found = tools_.with_read([&](const auto& tools) -> std::shared_ptr<const Entry> {
        auto it = tools.find(std::string(id));
        return it == tools.end() ? nullptr : it->second;
    });
    if (!found) return std::unexpected(ToolRegistryError::lock_poisoned());
    if (!*found) return std::unexpected(ToolRegistryError::tool_not_found(std::string(id)));
    return std::move(*found);
}

RegistryResult<ToolDefinition> ToolRegistry::get(std::string_view id) const {
    auto entry = find(id);
    if (!entry) return std::unexpected(entry.error());
    return (*entry)->definition;
}

RegistryResult<std::vector<ToolDefinition>> ToolRegistry::list() const {
    auto copied = tools_.with_read([](const auto& tools) {
        std::vector<ToolDefinition> out;
        out.reserve(tools.size());
        for (const auto& [id, entry] : tools) out.push_back(entry->definition);
        return out;
    });
    if (!copied) return std::unexpected(ToolRegistryError::lock_poisoned());
    std::stable_sort(copied->begin(), copied->end(),
                     [](const ToolDefinition& a, const ToolDefinition& b) { return a.id < b.id; });
    return std::move(*copied);
}

RegistryResult<ToolDefinition> ToolRegistry::validate_invocation(const ToolInvocation& invocation, ExecutionMode mode,
                                                                 bool confirmed) const {
    if (mode == ExecutionMode::Answer) return std::unexpected(ToolRegistryError::tools_disabled());
    if (mode == ExecutionMode::Confirm && !confirmed)
        return std::unexpected(ToolRegistryError::confirmation_required());
    if (invocation.contract_version != tool_registry::kContractVersion)
        return std::unexpected(ToolRegistryError::unsupported_contract(invocation.contract_version));
    auto entry = find(invocation.tool_id);
    if (!entry) return std::unexpected(entry.error());
    const auto& definition = (*entry)->definition;
    if (invocation.tool_version != definition.version)
        return std::unexpected(ToolRegistryError::version_mismatch(definition.version, invocation.tool_version));
    if (auto valid = tool_registry::check(*(*entry)->input, invocation.input); !valid)
        return std::unexpected(ToolRegistryError::invalid_input(std::move(valid.error())));
    return definition;
}

RegistryResult<void> ToolRegistry::validate_result(const ToolInvocation& invocation, const ToolResult& result) const {
    if (result.contract_version != tool_registry::kContractVersion || result.call_id != invocation.call_id ||
        result.task_id != invocation.task_id || result.step_id != invocation.step_id)
        return std::unexpected(ToolRegistryError::invalid_result("result envelope does not match invocation"));
    if (result.attempt < 1 || result.attempt > 5)
        return std::unexpected(ToolRegistryError::invalid_result("attempt must be between 1 and 5"));
    if (result.ok) {
        if (result.error) return std::unexpected(ToolRegistryError::invalid_result("successful result cannot contain error"));
        if (!result.output) return std::unexpected(ToolRegistryError::invalid_result("successful result must contain output"));
        auto entry = find(invocation.tool_id);
        if (!entry) return std::unexpected(entry.error());
        if (auto valid = tool_registry::check(*(*entry)->output, *result.output); !valid)
            return std::unexpected(ToolRegistryError::invalid_output(std::move(valid.error())));
        return {};
    }
    if (!result.error || result.output)
        return std::unexpected(ToolRegistryError::invalid_result("failed result must contain only error"));
    return {};
}

}  // namespace nuvra
