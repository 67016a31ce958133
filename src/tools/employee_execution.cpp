#include "tools/employee_execution.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra {

namespace {
constexpr std::size_t kMaxHistory = 100;
constexpr std::size_t kMaxAttachments = 10;
}  // namespace

std::optional<std::string> EmployeeExecutionEnvelope::validate() const {
    const std::pair<std::string_view, const std::string*> ids[] = {
        {"account_id", &account_id},
        {"expert_id", &expert_id},
        {"conversation_id", &conversation_id},
        {"task_id", &task_id},
    };
    for (const auto& [name, value] : ids) {
        if (text::is_blank(*value)) return fmt::format("{}不能为空。", name);
    }
    if (text::is_blank(prompt) && attachments.empty()) return std::string("消息正文和附件不能同时为空。");
    if (history.size() > kMaxHistory) return std::string("会话历史超过100条，请先整理上下文。");
    if (attachments.size() > kMaxAttachments) return std::string("附件超过10份，请减少附件后重试。");
    return std::nullopt;
}

}  // namespace nuvra
