#include "experts/document/skill_grant.hpp"

#include "common/text.hpp"
#include "store/tool_rows.hpp"

namespace nuvra::document_agent {

std::expected<void, std::string> ensure_document_skill_granted(const TaskStore& store, std::string_view expert_id,
                                                               std::string_view skill_id, std::string_view skill_label) {
    auto granted = tool_rows::tool_is_granted(store, expert_id, skill_id);
    if (!granted) return std::unexpected(granted.error().display());
    if (!*granted) return std::unexpected(text::fill("{}技能已关闭，请在技能菜单中启用后重试。", skill_label));
    return {};
}

}  // namespace nuvra::document_agent
