#include "tools/grants.hpp"

#include <array>
#include <utility>

#include "store/tool_rows.hpp"

namespace nuvra::grants {

namespace {

constexpr std::string_view kPresentation = "nuvra.document.presentation";
constexpr std::string_view kPresentationRefused = "Nuvra PPT 制作只能授权给文档处理专家。";

constexpr std::array<std::string_view, 12> kCommon{
    "cloud.chat",           "nuvra.canvas_job",     "nuvra.web_search", "browser.execute",
    "api.read",             "office.docx.generate", "office.xlsx.generate", "library.delete",
    "filesystem.read",      "filesystem.write",     "data.read",        "data.write"};

struct Family {
    std::string_view word;
    std::vector<std::string_view> ids;
};

const std::array<Family, 6>& families() {
    static const std::array<Family, 6> table{{
        {"legal", {"nuvra.legal_route", "nuvra.knowledge_search", "nuvra.knowledge_candidates"}},
        {"finance", {"nuvra.finance_route", "nuvra.knowledge_search"}},
        {"manager",
         {"nuvra.store_manager_route", "nuvra.store_manager.operations", "nuvra.knowledge_search",
          "nuvra.store_manager.dou_store_rpa", "nuvra.store_manager.douyin_selection",
          "nuvra.store_manager.xiaohongshu_analytics", "nuvra.short_video_capture", "nuvra.video_reverse"}},
        {"visual",
         {"nuvra.ecommerce_design", "nuvra.visual.product_image", "nuvra.visual.description_images",
          "nuvra.visual.poster", "nuvra.visual.video", "nuvra.video_generate", "nuvra.visual_route",
          "nuvra.short_video_capture", "nuvra.video_reverse"}},
        {"copywriter",
         {"nuvra.copywriter_route", "nuvra.copywriter.short_video", "nuvra.copywriter.live_script",
          "nuvra.copywriter.xiaohongshu", "nuvra.self_media.hot_topics", "nuvra.self_media.douyin_hot_topics",
          "nuvra.ecommerce_design", "nuvra.visual.description_images", "nuvra.knowledge_search",
          "nuvra.short_video_capture", "nuvra.video_reverse"}},
        {"document",
         {"nuvra.document_route", "nuvra.document.office", "nuvra.document.presentation", "nuvra.document.pdf",
          "nuvra.office.pptx", "nuvra.pdf.process"}},
    }};
    return table;
}

bool in_family(std::string_view expert_id, std::string_view word) {
    return expert_id == word || (expert_id.size() > word.size() && expert_id.starts_with(word) &&
                                 expert_id[word.size()] == '-');
}

}  // namespace

std::vector<std::string_view> default_grant_ids(std::string_view expert_id) {
    std::vector<std::string_view> ids(kCommon.begin(), kCommon.end());
    for (const auto& family : families()) {
        if (in_family(expert_id, family.word)) {
            ids.insert(ids.end(), family.ids.begin(), family.ids.end());
            break;
        }
    }
    return ids;
}

StoreResult<void> seed_released_expert_tool_grants(const TaskStore& store, std::string_view expert_id) {
    return tool_rows::ensure_default_grants(store, expert_id, default_grant_ids(expert_id));
}

std::expected<void, std::string> set_tool_grant(const TaskStore& store, std::string_view expert_id,
                                                std::string_view tool_id, bool enabled) {
    if (tool_id == kPresentation && !in_family(expert_id, "document"))
        return std::unexpected(std::string(kPresentationRefused));
    return shown(tool_rows::set_tool_grant(store, expert_id, tool_id, kLocalUser, enabled));
}

std::expected<nlohmann::json, std::string> get_granted_tools(const TaskStore& store, std::string_view expert_id) {
    if (auto seeded = shown(seed_released_expert_tool_grants(store, expert_id)); !seeded)
        return std::unexpected(std::move(seeded.error()));
    auto states = shown(tool_rows::tool_grant_states(store, expert_id));
    if (!states) return std::unexpected(std::move(states.error()));
    nlohmann::json answer = nlohmann::json::object();
    for (const auto& [id, enabled] : *states) answer[id] = enabled;
    return answer;
}

std::expected<std::string, std::string> get_execution_mode(const TaskStore& store, std::string_view expert_id) {
    return shown(tool_rows::execution_mode(store, expert_id));
}

std::expected<void, std::string> set_execution_mode(const TaskStore& store, std::string_view expert_id,
                                                    std::string_view mode) {
    return shown(tool_rows::set_execution_mode(store, expert_id, mode));
}

}  // namespace nuvra::grants
