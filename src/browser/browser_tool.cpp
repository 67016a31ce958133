#include "browser/browser_tool.hpp"

#include <array>
#include <optional>

#include "browser/browser_executor.hpp"
#include "experts/store_manager/skill_gate.hpp"
#include "files/file_tools.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

using Json = nlohmann::json;

namespace browser_executor {

namespace {

constexpr std::array<std::string_view, 22> kOperations{
    "open",
    "click",
    "type",
    "upload",
    "download",
    "screenshot",
    "read_page",
    "search",
    "resume",
    "collect_dou_store_overview",
    "collect_dou_store_readonly",
    "collect_dou_store_capability",
    "collect_dou_store_selection",
    "collect_dou_store_industry_market",
    "execute_dou_store_write_action",
    "open_xiaohongshu_creator",
    "compose_xiaohongshu_plan",
    "prepare_xiaohongshu_note",
    "resume_xiaohongshu_note",
    "publish_xiaohongshu_note",
    "collect_xiaohongshu_notes",
    "close_profile",
};

Json nullable(std::string_view type) { return Json{{"type", Json::array({type, "null"})}}; }

struct Policy {
    std::uint64_t timeout_ms;
    std::uint32_t attempts;
    std::uint32_t count;
    double factor;
    std::uint64_t first_delay_ms, second_delay_ms;
    std::uint8_t policy_code;
    std::uint8_t side_effect_level, risk_level;
};

ToolDefinition described(std::string_view id, std::string_view name, std::string_view module,
                         std::string_view description, std::vector<std::string> permissions, const Policy& policy) {
    ToolDefinition d =
        tool_registry::builtin_definition(id, name, module, description, std::move(permissions));
    d.execution.timeout_ms = policy.timeout_ms;
    d.execution.retry = ToolRetryPolicy{policy.attempts, policy.first_delay_ms, policy.second_delay_ms, policy.factor, {}};
    d.execution.max_concurrency = policy.count;
    d.execution.cancellable = true;
    d.execution.idempotency = policy.policy_code;
    d.destructive = false;
    d.side_effect_level = policy.side_effect_level;
    d.risk_level = policy.risk_level;
    return d;
}

}  // namespace

std::span<const std::string_view> browser_operations() { return kOperations; }

ToolDefinition definition(std::span<const std::string_view> operations) {
    ToolDefinition d = described(kToolId, "浏览器自动化", "nuvra-browser", "使用隔离 Profile 执行浏览器操作或联网搜索",
                                 {"browser.use"}, Policy{1'200'000, 2, 1, 2.0, 1'000, 3'000, 1, 4, 2});
    Json names = Json::array();
    for (std::string_view operation : operations) names.push_back(operation);
    const auto bounded = [](int max) { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", max}}; };
    Json capability = nullable("string");
    capability["maxLength"] = 160;
    Json paths = nullable("array");
    paths["items"] = Json{{"type", "string"}};
    Json limit = nullable("integer");
    limit["minimum"] = 1;
    limit["maximum"] = 100;
    Json note = nullable("object");
    note["additionalProperties"] = false;
    note["required"] = Json::array({"title", "body", "topics"});
    note["properties"] = Json{{"title", bounded(20)},
                              {"body", bounded(10000)},
                              {"topics", Json{{"type", "array"}, {"maxItems", 10}, {"items", bounded(50)}}}};
    d.input_schema = Json{{"type", "object"},
                          {"additionalProperties", false},
                          {"required", Json::array({"operation", "profileId"})},
                          {"properties",
                           {{"operation", Json{{"enum", names}}},
                            {"profileId", Json{{"type", "string"}, {"pattern", "^[A-Za-z0-9._-]{1,128}$"}}},
                            {"url", nullable("string")},
                            {"selector", nullable("string")},
                            {"text", nullable("string")},
                            {"paths", paths},
                            {"destination", nullable("string")},
                            {"query", nullable("string")},
                            {"fullPage", nullable("boolean")},
                            {"capabilityId", capability},
                            {"douStoreAction", nullable("object")},
                            {"selectionSpec", nullable("object")},
                            {"industryMarketSelection", nullable("object")},
                            {"xiaohongshuAction", note},
                            {"limit", limit}}}};
    d.output_schema = Json{{"type", "object"}};
    return d;
}

ToolDefinition browser_definition() { return definition(kOperations); }

ToolDefinition short_video_capture_definition() {
    ToolDefinition d = described(kCaptureToolId, "抖音与小红书短视频抓取", "nuvra-browser-executor",
                                 "使用隔离浏览器登录态解析并下载抖音或小红书真实视频",
                                 {"browser.use", "filesystem.write"}, Policy{240'000, 1, 2, 1.0, 0, 0, 1, 2, 1});
    d.input_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", Json::array({"sourceUrl", "saveToDesktop"})},
        {"properties",
         {{"sourceUrl", Json{{"type", "string"}, {"format", "uri"}, {"maxLength", 2048}}},
          {"saveToDesktop", Json{{"type", "boolean"}}}}}};
    const Json text{{"type", "string"}};
    d.output_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", Json::array({"status", "platform", "pageUrl", "title", "path", "mimeType", "sizeBytes"})},
        {"properties",
         {{"status", Json{{"const", "downloaded"}}},
          {"platform", Json{{"enum", Json::array({"douyin", "xiaohongshu"})}}},
          {"pageUrl", text},
          {"title", text},
          {"mediaUrl", text},
          {"path", text},
          {"desktopPath", text},
          {"mimeType", text},
          {"sizeBytes", Json{{"type", "integer"}, {"minimum", 1}}}}}};
    return d;
}

}  // namespace browser_executor

// ---------------------------------------------------------------- completion

namespace {

constexpr std::string_view kNotAnObject = "browser output must be an object";

ToolErrorCode error_code(const BrowserExecutorError& error) {
    switch (error.kind()) {
        case BrowserExecutorError::Kind::InvalidArgument:
            return ToolErrorCode::InvalidArgument;
        case BrowserExecutorError::Kind::File:
            return error.file_error()->kind() == FileToolError::Kind::AccessDenied ? ToolErrorCode::PermissionDenied
                                                                                   : ToolErrorCode::InternalError;
        case BrowserExecutorError::Kind::Process:
            return ToolErrorCode::ProcessError;
        case BrowserExecutorError::Kind::Io:
        case BrowserExecutorError::Kind::Protocol:
            return ToolErrorCode::InternalError;
    }
    return ToolErrorCode::InternalError;
}

}  // namespace

std::expected<Json, std::string> complete_json_tool_call(const GatedCall& call, BrowserResult<Json> outcome) {
    if (!outcome) {
        const BrowserExecutorError& error = outcome.error();
        const std::string text = error.display();
        call.fail(gated_call::error(error_code(error), text, error.kind() == BrowserExecutorError::Kind::Process));
        return std::unexpected(text);
    }
    // A row left "ready" would read as a call still running: it is finished as failed.
    if (!outcome->is_object()) {
        call.fail(ToolErrorCode::InternalError, std::string(kNotAnObject));
        return std::unexpected(std::string(kNotAnObject));
    }
    if (auto completed = call.complete(*outcome); !completed) return std::unexpected(completed.error().display());
    return std::move(*outcome);
}

std::expected<BrowserToolServices, std::string> browser_tool_services(const AppState& state) {
    auto store = state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto registry = state.get<ToolRegistry>();
    if (!registry) return std::unexpected(registry.error());
    auto browser = state.get<BrowserExecutorService>();
    if (!browser) return std::unexpected(browser.error());
    auto files = state.get<FileToolService>();
    if (!files) return std::unexpected(files.error());
    return BrowserToolServices{std::move(*store), std::move(*registry), std::move(*browser), std::move(*files)};
}

// ---------------------------------------------------------------- run_browser_tool

namespace {

using namespace ipc::command_names;

constexpr std::string_view kConfirmationNeeded = "商品发布和营销配置必须由用户在执行前明确确认。";

Reply run_browser_tool(const CommandContext& ctx, gated_call::Caller caller, BrowserToolRequest request,
                       bool confirmed) {
    auto services = browser_tool_services(ctx.state);
    if (!services) return std::unexpected(services.error());

    if (auto granted = store_manager_agent::ensure_dou_store_rpa_granted(*services->store, caller.expert_id, request.operation);
        !granted)
        return std::unexpected(std::move(granted.error()));
    if (request.operation == "execute_dou_store_write_action" && !confirmed)
        return std::unexpected(std::string(kConfirmationNeeded));

    const std::uint64_t sequence = next_tool_call_sequence();
    // The audit keeps the request as the page sent it; the sidecar gets its resolved paths.
    Json input = browser_request::to_json(request);
    ToolInvocation invocation =
        gated_call::invocation("browser", sequence, std::move(caller), browser_executor::kToolId,
                               browser_executor::kToolVersion, std::move(input));
    auto call = GatedCall::prepare(*services->registry, *services->store, std::move(invocation), confirmed);
    if (!call) return std::unexpected(call.error().display());

    auto ran = call->run(ctx.runtime, [service = services->browser, files = services->files,
                                       request = std::move(request)]() mutable {
        return service->execute(*files, std::move(request));
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    auto answered = complete_json_tool_call(*call, std::move(*ran));
    if (!answered) return std::unexpected(std::move(answered.error()));
    return json_record::ordered(*answered);
}

}  // namespace

void register_browser_commands(ipc::CommandTable& table) {
    table.add("run_browser_tool", CommandKind::Async, {"userId", "expertId", "taskId", "stepId", "request", "confirmed"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, BrowserToolRequest request, std::optional<bool> confirmed) -> Reply {
                  return run_browser_tool(
                      ctx, {std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                      std::move(request), confirmed.value_or(false));
              });
}

}  // namespace nuvra
