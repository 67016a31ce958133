#include "experts/designer/profile.hpp"

#include "experts/designer/errors.hpp"
#include "experts/designer/prompts.hpp"
#include "store/expert_rows.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {

using ecommerce_designer::EcommerceDesignerProfile;

EcommerceDesignerProfile EcommerceDesignerService::profile() {
    return EcommerceDesignerProfile{
        .id = std::string(ecommerce_designer::kDesignerExpertId),
        .name = "电商美工专家",
        .role = "商品视觉设计与图片优化",
        .description = "根据商品素材制作主图、详情图并完成图片编辑和结果验收",
        .avatar_label = "美",
        .status = "ready",
        .supported_intents = {"image_generate", "main_image", "detail_images", "image_edit"},
        .default_tool_ids = {"nuvra.visual.description_images", "nuvra.ecommerce_design", "nuvra.visual_route",
                             "cloud.chat", "filesystem.read", "filesystem.write"},
        .sop = ecommerce_designer::sop_steps(),
    };
}

DesignerResult<void> EcommerceDesignerService::seed_profile(const TaskStore& store) {
    const EcommerceDesignerProfile designer = profile();
    const ExpertRecord expert{designer.id,           designer.name,   designer.role, designer.description,
                              designer.avatar_label, designer.status, "active"};
    if (auto upserted = expert_rows::upsert_expert(store, expert); !upserted)
        return std::unexpected(EcommerceDesignerError::store(std::move(upserted.error())));
    // A deleted designer keeps its tombstone: no grant and no mode come back.
    auto lifecycle = expert_rows::expert_lifecycle(store, designer.id);
    if (!lifecycle) return std::unexpected(EcommerceDesignerError::store(std::move(lifecycle.error())));
    if (*lifecycle == "deleted") return {};
    for (const std::string& tool : designer.default_tool_ids) {
        if (auto granted = tool_rows::ensure_tool_grant(store, designer.id, tool, "system-default", true); !granted)
            return std::unexpected(EcommerceDesignerError::store(std::move(granted.error())));
    }
    if (auto mode = tool_rows::ensure_execution_mode(store, designer.id, "auto"); !mode)
        return std::unexpected(EcommerceDesignerError::store(std::move(mode.error())));
    return {};
}

}  // namespace nuvra
