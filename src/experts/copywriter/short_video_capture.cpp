#include "experts/copywriter/short_video_capture.hpp"

#include <system_error>

#include <fmt/format.h>

#include "browser/browser_executor.hpp"
#include "browser/browser_tool.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "library/verified_copy.hpp"
#include "store/task_engine.hpp"

namespace nuvra::short_video_capture {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kSkillOff = "短视频抓取已关闭，请在技能菜单中启用后重试。";
constexpr std::string_view kWaitingUser =
    "平台需要登录或安全验证，请先在已打开的受控浏览器中完成验证，然后重新发送抓取任务。";
constexpr std::string_view kNoManagedPath = "抓取结果缺少受管视频路径，未创建桌面副本。";
constexpr std::string_view kNoDesktop = "无法定位桌面目录，未创建桌面副本：{}";
constexpr std::size_t kSafeLength = 96;

BrowserResult<Json> protocol_failure(std::string text) {
    return std::unexpected(BrowserExecutorError::protocol(std::move(text)));
}

// The verified desktop copy of the captured file, set as the value's `desktopPath`.
BrowserResult<Json> with_desktop_copy(Shell& shell, const stdfs::path& workspaces_dir, Json value) {
    const auto path = value.find("path");
    if (path == value.end() || !path->is_string()) return protocol_failure(std::string(kNoManagedPath));
    auto desktop = shell.desktop_dir();
    if (!desktop) return protocol_failure(fmt::format(fmt::runtime(kNoDesktop), desktop.error()));
    auto copied = copy_managed_file_to_directory_verified(path->get<std::string>(), workspaces_dir, *desktop);
    if (!copied) return protocol_failure(std::move(copied.error()));
    value["desktopPath"] = text::lossy_utf8(copied->native());
    return value;
}

}  // namespace

std::string safe_component(std::string_view id) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < id.size() && count < kSafeLength; ++count) {
        const text::Utf8Char next = text::decode_at(id, pos);
        const char32_t c = next.code_point;
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        out.push_back(kept ? static_cast<char>(c) : '_');
        pos += next.length;
    }
    return out;
}

stdfs::path capture_folder(const stdfs::path& workspaces_dir, std::string_view task_id) {
    std::string name = safe_component(task_id);
    // "." and ".." would name the captures folder itself or the workspaces.
    if (name.empty() || name == "." || name == "..") name = "task";
    return workspaces_dir / "short-video-captures" / name;
}

std::string profile_id(std::string_view expert_id) { return "short-video-" + safe_component(expert_id); }

ipc::Reply run(const ipc::CommandContext& ctx, gated_call::Caller caller, std::string source_url,
               bool save_to_desktop) {
    auto services = browser_tool_services(ctx.state);
    if (!services) return std::unexpected(services.error());
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());

    const std::uint64_t sequence = next_tool_call_sequence();
    const std::string task_id = caller.task_id;
    const std::string expert_id = caller.expert_id;
    ToolInvocation invocation = gated_call::invocation(
        "short-video-capture", sequence, std::move(caller), browser_executor::kCaptureToolId,
        browser_executor::kToolVersion, Json{{"saveToDesktop", save_to_desktop}, {"sourceUrl", source_url}});
    invocation.idempotency_key = fmt::format("short-video:{}", task_id);

    auto call = GatedCall::prepare(*services->registry, *services->store, std::move(invocation), false);
    if (!call) {
        if (call.error().kind() == ToolAccessError::Kind::NotAuthorized) return std::unexpected(std::string(kSkillOff));
        return std::unexpected(call.error().display());
    }

    // The folder is made below the workspaces, never by its path.
    const stdfs::path& workspaces = (*paths)->workspaces_dir;
    const stdfs::path file =
        capture_folder(workspaces, task_id) / fmt::format("short-video-{}.mp4", clock::now_ms());
    auto place = Destination::made_below(workspaces, file.lexically_relative(workspaces));
    if (!place) {
        const std::string text = os_error_text(place.error().code);
        call->fail(ToolErrorCode::InternalError, text);
        return std::unexpected(text);
    }

    BrowserToolRequest request;
    request.operation = "capture_short_video";
    request.profile_id = profile_id(expert_id);
    request.url = call->invocation().input.value("sourceUrl", std::string());
    request.destination = text::lossy_utf8(place->path.native());

    auto captured = call->run(ctx.runtime, [service = services->browser, files = services->files,
                                            request = std::move(request)]() mutable {
        return service->execute(*files, std::move(request), BrowserExecutorService::kCaptureTimeout);
    });
    if (!captured) return std::unexpected(std::move(captured.error()));

    BrowserResult<Json> outcome = std::move(*captured);
    if (outcome && outcome->is_object() && outcome->value("status", Json()) == "waiting_user") {
        outcome = protocol_failure(std::string(kWaitingUser));
    } else if (outcome && outcome->is_object() && save_to_desktop) {
        // Two reads and a write of a whole video: blocking work.
        auto copied = call->run(ctx.runtime, [&shell = ctx.shell, workspaces = (*paths)->workspaces_dir,
                                              value = std::move(*outcome)]() mutable {
            return with_desktop_copy(shell, workspaces, std::move(value));
        });
        if (!copied) return std::unexpected(std::move(copied.error()));
        outcome = std::move(*copied);
    }

    auto answered = complete_json_tool_call(*call, std::move(outcome));
    if (!answered) return std::unexpected(std::move(answered.error()));
    return json_record::ordered(*answered);
}

}  // namespace nuvra::short_video_capture
