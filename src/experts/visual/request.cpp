#include "experts/visual/request.hpp"

#include "common/text.hpp"
#include "experts/routing/router.hpp"

namespace nuvra::visual_agent {

using json_record::Json;

std::optional<Json> normalize_history_item(Json item) {
    if (!item.is_object()) return std::nullopt;
    const auto role = json_record::string_member(item, "role");
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    const auto content = json_record::string_member(item, "content");
    if (!content) return std::nullopt;
    const std::string_view trimmed = text::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return Json{{"role", *role}, {"content", std::string(trimmed)}};
}

RevisionContexts revision_contexts(const VisualAgentRequest& request) {
    if (!request.active_visual_context) return {};
    const Json& active = *request.active_visual_context;
    if (active.is_object()) {
        const auto completed = active.find("completedTasks");
        if (completed != active.end() && completed->is_array()) return RevisionContexts(completed->begin(), completed->end());
    }
    return {std::cref(active)};
}

bool capability_available(const Json& capabilities, std::string_view intent) {
    if (!capabilities.is_object()) return false;
    const auto list = capabilities.find("capabilities");
    if (list == capabilities.end() || !list->is_array()) return false;
    for (const Json& entry : *list) {
        if (json_record::string_member(entry, "intent") != intent) continue;
        const auto available = entry.find("available");
        if (available != entry.end() && available->is_boolean() && !available->get<bool>()) continue;
        const auto version = json_record::string_member(
            entry, entry.contains("capability_version") ? "capability_version" : "capabilityVersion");
        if (version && !text::is_blank(*version)) return true;
    }
    return false;
}

std::optional<std::string> normalized_optional_text(std::optional<std::string> text) { return routing::clean(text); }

}  // namespace nuvra::visual_agent
