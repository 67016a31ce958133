#pragma once

// The store manager's skills as they gate the browser tool's shop and Xiaohongshu operations.

#include <expected>
#include <string>
#include <string_view>

#include "store/task_engine.hpp"

namespace nuvra::store_manager_agent {

inline constexpr std::string_view kOperationsSkill = "nuvra.store_manager.operations";
inline constexpr std::string_view kDouStoreRpaSkill = "nuvra.store_manager.dou_store_rpa";
inline constexpr std::string_view kDouyinSelectionSkill = "nuvra.store_manager.douyin_selection";
inline constexpr std::string_view kXiaohongshuAnalyticsSkill = "nuvra.store_manager.xiaohongshu_analytics";

// Nothing when the browser operation may go on for the expert; otherwise the text that refuses it (a
// skill that is off, an operation that was removed, or the task store's error text). Reads grants only.
std::expected<void, std::string> ensure_dou_store_rpa_granted(const TaskStore& store, std::string_view expert_id,
                                                              std::string_view operation);

}  // namespace nuvra::store_manager_agent
