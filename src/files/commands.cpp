#include "files/commands.hpp"

#include <algorithm>

#include "files/api_reader.hpp"
#include "files/data_tools.hpp"
#include "files/definitions.hpp"
#include "files/file_tools.hpp"
#include "tools/gated_call.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;
using gated_call::Caller;
using Roots = std::expected<std::vector<std::string>, std::string>;

Roots answer(FileToolResult<std::vector<std::string>> roots) {
    if (!roots) return std::unexpected(roots.error().display());
    return std::move(*roots);
}

ToolErrorCode file_error_code(const FileToolError& error) {
    switch (error.kind()) {
        case FileToolError::Kind::InvalidArgument: return ToolErrorCode::InvalidArgument;
        case FileToolError::Kind::AccessDenied: return ToolErrorCode::PermissionDenied;
        case FileToolError::Kind::NotFound: return ToolErrorCode::NotFound;
        case FileToolError::Kind::Conflict: return ToolErrorCode::Conflict;
        case FileToolError::Kind::TooLarge: return ToolErrorCode::ResultTooLarge;
        default: return ToolErrorCode::InternalError;
    }
}

ToolErrorCode data_error_code(const DataToolError& error) {
    switch (error.kind()) {
        case DataToolError::Kind::InvalidArgument: return ToolErrorCode::InvalidArgument;
        case DataToolError::Kind::File: {
            const auto kind = error.file_error() ? error.file_error()->kind() : FileToolError::Kind::Io;
            if (kind == FileToolError::Kind::AccessDenied) return ToolErrorCode::PermissionDenied;
            if (kind == FileToolError::Kind::NotFound) return ToolErrorCode::NotFound;
            return ToolErrorCode::InternalError;
        }
        case DataToolError::Kind::MediaDependency: return ToolErrorCode::DependencyUnavailable;
        case DataToolError::Kind::MediaProcess: return ToolErrorCode::ProcessError;
        default: return ToolErrorCode::InternalError;
    }
}

ToolErrorCode api_error_code(const ApiReadError& error) {
    switch (error.kind()) {
        case ApiReadError::Kind::InvalidRequest: return ToolErrorCode::InvalidArgument;
        case ApiReadError::Kind::RequestFailed: return ToolErrorCode::NetworkError;
        case ApiReadError::Kind::InvalidResponse: return ToolErrorCode::InternalError;
    }
    return ToolErrorCode::InternalError;
}

bool listed(std::span<const std::string_view> names, std::string_view operation) {
    return std::ranges::find(names, operation) != names.end();
}

struct Services {
    gated_call::Gate gate;
    std::shared_ptr<FileToolService> files;
};

std::expected<Services, std::string> services(const AppState& state) {
    auto gate = gated_call::gate(state);
    if (!gate) return std::unexpected(gate.error());
    auto files = state.get<FileToolService>();
    if (!files) return std::unexpected(files.error());
    return Services{std::move(*gate), std::move(*files)};
}

// The one frame of both commands: the invocation, the gate, the work on the blocking pool, the audit
// row finished with the work's outcome. `work` answers the output record or the error; `code` gives an
// error's audit code.
template <class Request, class Work, class Code>
Reply run_gated(const CommandContext& ctx, std::string_view prefix, std::string_view tool_id, Caller caller,
                const Request& request, bool confirmed, const Services& s, Work work, Code code) {
    const std::uint64_t sequence = next_tool_call_sequence();
    auto call = GatedCall::prepare(
        s.gate,
        gated_call::invocation(prefix, sequence, std::move(caller), tool_id,
                               tool_registry::kBuiltinToolVersion, json_record::to_value(request)),
        confirmed);
    if (!call) return std::unexpected(call.error().display());
    auto done = call->run(ctx.runtime, std::move(work));
    if (!done) return std::unexpected(std::move(done.error()));
    if (!*done) {
        const std::string text = done->error().display();
        call->fail(code(done->error()), text);
        return std::unexpected(text);
    }
    if (auto completed = call->complete(json_record::to_value(**done)); !completed)
        return std::unexpected(completed.error().display());
    return json_record::to_ordered(**done);
}

}  // namespace

void register_file_commands(ipc::CommandTable& table) {
    table.add("get_authorized_file_roots", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Roots {
        auto service = ctx.state.get<FileToolService>();
        if (!service) return std::unexpected(std::move(service.error()));
        return answer((*service)->authorized_roots());
    });

    table.add("authorize_file_root", CommandKind::Sync, {"path"},
              [](const CommandContext& ctx, std::string path) -> Roots {
                  auto service = ctx.state.get<FileToolService>();
                  if (!service) return std::unexpected(std::move(service.error()));
                  return answer((*service)->authorize_root(path));
              });

    table.add("revoke_file_root", CommandKind::Sync, {"path"}, [](const CommandContext& ctx, std::string path) -> Roots {
        auto service = ctx.state.get<FileToolService>();
        if (!service) return std::unexpected(std::move(service.error()));
        return answer((*service)->revoke_root(path));
    });

    table.add("run_file_tool", CommandKind::Async, {"userId", "expertId", "taskId", "stepId", "request", "confirmed"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, FileToolRequest request, std::optional<bool> confirmed) -> Reply {
                  static constexpr std::array<std::string_view, 3> kReads{"list", "read_text", "search"};
                  auto found = services(ctx.state);
                  if (!found) return std::unexpected(found.error());
                  const std::string_view tool_id =
                      listed(kReads, request.operation) ? file_tools::kReadToolId : file_tools::kWriteToolId;
                  return run_gated(
                      ctx, "file", tool_id,
                      Caller{std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                      request, confirmed.value_or(false), *found,
                      [files = found->files, &request] { return files->execute(request); }, file_error_code);
              });

    table.add("run_data_tool", CommandKind::Async, {"userId", "expertId", "taskId", "stepId", "request", "confirmed"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, DataToolRequest request, std::optional<bool> confirmed) -> Reply {
                  auto found = services(ctx.state);
                  if (!found) return std::unexpected(found.error());
                  auto data = ctx.state.get<DataToolService>();
                  if (!data) return std::unexpected(data.error());
                  const std::string_view tool_id = listed(data_tools::kReadOperations, request.operation)
                                                       ? data_tools::kReadToolId
                                                       : data_tools::kWriteToolId;
                  return run_gated(
                      ctx, "data", tool_id,
                      Caller{std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                      request, confirmed.value_or(false), *found,
                      [data = std::move(*data), files = found->files, &request] {
                          return data->execute(*files, request);
                      },
                      data_error_code);
              });

    table.add("run_api_read", CommandKind::Async, {"userId", "expertId", "taskId", "stepId", "request", "confirmed"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, ApiReadRequest request, std::optional<bool> confirmed) -> Reply {
                  auto found = services(ctx.state);
                  if (!found) return std::unexpected(found.error());
                  return run_gated(
                      ctx, "api-read", api_reader::kToolId,
                      Caller{std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                      request, confirmed.value_or(false), *found, [request] { return api_reader::read(request); },
                      api_error_code);
              });
}

}  // namespace nuvra
