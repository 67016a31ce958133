#pragma once

// The browser's two tools: "browser.execute", run by the page's `run_browser_tool`, and
// "nuvra.short_video_capture", the copywriter's capture of a Douyin or Xiaohongshu video. Both go
// through the access gate, run the sidecar on the blocking pool and finish their audit row through
// complete_json_tool_call.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/browser_request.hpp"
#include "core/app_state.hpp"
#include "ipc/command.hpp"
#include "tools/gated_call.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace browser_executor {

inline constexpr std::string_view kToolId = "browser.execute";
inline constexpr std::string_view kCaptureToolId = "nuvra.short_video_capture";
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;

// The 22 operations of "browser.execute", in their order.
std::span<const std::string_view> browser_operations();

// "browser.execute" whose input lists exactly `operations`.
ToolDefinition definition(std::span<const std::string_view> operations);
ToolDefinition browser_definition();
ToolDefinition short_video_capture_definition();

}  // namespace browser_executor

class BrowserExecutorService;
class FileToolService;
class TaskStore;

// What a command that runs the controlled browser under the tool gate works with.
struct BrowserToolServices {
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<BrowserExecutorService> browser;
    std::shared_ptr<FileToolService> files;
};
// Looks them up in this order; the first that is missing answers with its error.
std::expected<BrowserToolServices, std::string> browser_tool_services(const AppState& state);

// Finishes a browser run's audit row and gives the page's answer: an object completes the row and is
// answered; any other value fails the row and answers "browser output must be an object"; an executor
// error fails the row with its code (INVALID_ARGUMENT, PERMISSION_DENIED for a refused path,
// PROCESS_ERROR retryable, INTERNAL_ERROR otherwise) and answers its text.
std::expected<nlohmann::json, std::string> complete_json_tool_call(const GatedCall& call,
                                                                   BrowserResult<nlohmann::json> outcome);

// run_browser_tool (asynchronous).
void register_browser_commands(ipc::CommandTable& table);

}  // namespace nuvra
