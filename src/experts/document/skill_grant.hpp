#pragma once

// The skill switches of the commands that only produce files: they check the grant and write no audit
// row.

#include <expected>
#include <string>
#include <string_view>

#include "store/task_engine.hpp"

namespace nuvra::document_agent {

// Nothing when the expert holds the skill's grant; "{label}技能已关闭，请在技能菜单中启用后重试。" when it
// does not; the store error's text when the store fails. Writes nothing.
std::expected<void, std::string> ensure_document_skill_granted(const TaskStore& store, std::string_view expert_id,
                                                               std::string_view skill_id, std::string_view skill_label);

}  // namespace nuvra::document_agent
