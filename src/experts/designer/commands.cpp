#include "experts/designer/commands.hpp"

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "common/text.hpp"
#include "experts/designer/errors.hpp"
#include "experts/designer/profile.hpp"
#include "experts/designer/records.hpp"
#include "files/file_tools.hpp"
#include "jobs/canvas_connector.hpp"
#include "store/task_engine.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {

namespace {

using ecommerce_designer::EcommerceDesignInput;
using ecommerce_designer::EcommerceDesignPreview;
using namespace ipc::command_names;

template <class T>
Reply answer(DesignerResult<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return json_record::to_ordered(*result);
}

// The owner must hold the skill, exactly as named, with its grant switched on.
std::expected<void, std::string> check_skill_grant(const TaskStore& store, std::string_view owner,
                                                   std::string_view skill_id) {
    auto granted = tool_rows::tool_is_granted(store, owner, skill_id);
    if (!granted) return std::unexpected(granted.error().display());
    if (!*granted) return std::unexpected(fmt::format("员工 {} 未授权或已关闭技能：{}", owner, skill_id));
    return {};
}

struct PreviewServices {
    std::shared_ptr<CloudClient> cloud;
    std::shared_ptr<CanvasConnector> canvas;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<EcommerceDesignerService> designer;
    std::shared_ptr<FileToolService> files;
};

std::expected<PreviewServices, std::string> preview_services(const AppState& state) {
    PreviewServices s;
    auto cloud = state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    auto canvas = state.get<CanvasConnector>();
    if (!canvas) return std::unexpected(canvas.error());
    auto store = state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto designer = state.get<EcommerceDesignerService>();
    if (!designer) return std::unexpected(designer.error());
    auto files = state.get<FileToolService>();
    if (!files) return std::unexpected(files.error());
    return PreviewServices{*cloud, *canvas, *store, *designer, *files};
}

Reply preview_design(const PreviewServices& s, EcommerceDesignInput request) {
    auto token = s.cloud->token();
    if (!token) return std::unexpected(CanvasConnectorError::from_cloud(token.error()).display());

    const std::string owner = request.owner_expert_id && !text::trim(*request.owner_expert_id).empty()
                                  ? *request.owner_expert_id
                                  : std::string(ecommerce_designer::kDesignerExpertId);
    if (request.skill_id) {
        if (auto granted = check_skill_grant(*s.store, owner, *request.skill_id); !granted)
            return std::unexpected(std::move(granted.error()));
    }

    auto document = s.canvas->capabilities(*s.store, *token, false);
    if (!document) return std::unexpected(document.error().display());
    auto preview = s.designer->preview_for_expert(*s.files, *document, request, owner);
    // A cached document that no longer offers the intent is refreshed once.
    if (!preview && preview.error().kind() == EcommerceDesignerError::Kind::CapabilityUnavailable) {
        auto refreshed = s.canvas->capabilities(*s.store, *token, true);
        if (!refreshed) return std::unexpected(refreshed.error().display());
        preview = s.designer->preview_for_expert(*s.files, *refreshed, std::move(request), owner);
    }
    return answer(std::move(preview));
}

}  // namespace

void register_ecommerce_designer_commands(ipc::CommandTable& table) {
    table.add("preview_ecommerce_design", CommandKind::Async, {"request"},
              [](const CommandContext& ctx, EcommerceDesignInput request) -> Reply {
                  auto services = preview_services(ctx.state);
                  if (!services) return std::unexpected(services.error());
                  return ctx.runtime.run_blocking(
                      [services = std::move(*services), request = std::move(request)]() mutable -> Reply {
                          return preview_design(services, std::move(request));
                      });
              });

    table.add("restore_ecommerce_design_preview", CommandKind::Sync, {"preview"},
              [](const CommandContext& ctx, EcommerceDesignPreview preview) -> Reply {
                  auto designer = ctx.state.get<EcommerceDesignerService>();
                  if (!designer) return std::unexpected(designer.error());
                  auto files = ctx.state.get<FileToolService>();
                  if (!files) return std::unexpected(files.error());
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  // The owner and skill come from the page: the owner must still hold the skill, as for a
                  // new preview.
                  if (preview.input.skill_id) {
                      if (auto granted = check_skill_grant(**store, preview.expert_id, *preview.input.skill_id);
                          !granted)
                          return std::unexpected(std::move(granted.error()));
                  }
                  return answer((*designer)->restore_preview(**files, std::move(preview)));
              });

    table.add("get_ecommerce_designer_profile", CommandKind::Sync, {},
              [](const CommandContext&) -> Reply {
                  return json_record::to_ordered(EcommerceDesignerService::profile());
              });
}

}  // namespace nuvra
