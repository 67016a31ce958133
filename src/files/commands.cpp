#include "files/commands.hpp"

#include "files/file_tools.hpp"

namespace nuvra {

namespace {

using ipc::CommandContext;
using ipc::CommandKind;
using Roots = std::expected<std::vector<std::string>, std::string>;

Roots answer(FileToolResult<std::vector<std::string>> roots) {
    if (!roots) return std::unexpected(roots.error().display());
    return std::move(*roots);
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
}

}  // namespace nuvra
