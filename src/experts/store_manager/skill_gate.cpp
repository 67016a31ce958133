#include "experts/store_manager/skill_gate.hpp"

#include <array>
#include <vector>

#include "common/text.hpp"
#include "store/tool_rows.hpp"

namespace nuvra::store_manager_agent {
namespace {

constexpr std::string_view kDouStoreOff = "Nuvra抖店经营已关闭，请在店长技能菜单中启用后重试。";
constexpr std::string_view kSelectionOff = "Nuvra抖音选品已关闭，请在店长技能菜单中启用后重试。";
constexpr std::string_view kXiaohongshuOff = "Nuvra小红书数据分析已关闭，请在店长专家技能菜单中启用后重试。";
constexpr std::string_view kPublishingRemoved = "小红书自动发布已移除，请使用桌面素材包手动发布。";

struct NeededSkill {
    std::string_view skill;
    std::string_view refusal;
};

constexpr std::array<std::string_view, 4> kDouStoreOperations{
    "collect_dou_store_readonly", "collect_dou_store_capability", "collect_dou_store_industry_market",
    "execute_dou_store_write_action"};

constexpr std::array<std::string_view, 5> kRemovedOperations{
    "open_xiaohongshu_creator", "compose_xiaohongshu_plan", "prepare_xiaohongshu_note", "resume_xiaohongshu_note",
    "publish_xiaohongshu_note"};

std::vector<NeededSkill> needed_skills(std::string_view operation) {
    if (text::one_of(operation, kDouStoreOperations)) return {{kDouStoreRpaSkill, kDouStoreOff}};
    if (operation == "collect_dou_store_selection")
        return {{kDouStoreRpaSkill, kDouStoreOff}, {kDouyinSelectionSkill, kSelectionOff}};
    if (operation == "collect_xiaohongshu_notes") return {{kXiaohongshuAnalyticsSkill, kXiaohongshuOff}};
    return {};
}

}  // namespace

std::expected<void, std::string> ensure_dou_store_rpa_granted(const TaskStore& store, std::string_view expert_id,
                                                              std::string_view operation) {
    if (text::one_of(operation, kRemovedOperations)) return std::unexpected(std::string(kPublishingRemoved));
    for (const NeededSkill& needed : needed_skills(operation)) {
        auto granted = tool_rows::tool_is_granted(store, expert_id, needed.skill);
        if (!granted) return std::unexpected(granted.error().display());
        if (!*granted) return std::unexpected(std::string(needed.refusal));
    }
    return {};
}

}  // namespace nuvra::store_manager_agent
