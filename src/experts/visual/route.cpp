#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "common/text.hpp"
#include "experts/visual/router.hpp"

namespace nuvra::visual_agent {
namespace {

VisualResult<void> refuse_request(std::string_view detail) {
    return std::unexpected(VisualAgentError::invalid_request(std::string(detail)));
}

VisualResult<void> check_request(const VisualAgentRequest& request) {
    if (text::is_blank(request.prompt)) return refuse_request("prompt must not be empty");
    if (request.source_count > 3) return refuse_request("at most 3 source images are supported");
    if (!text::one_of(request.execution_mode, std::array<std::string_view, 3>{"auto", "answer", "confirm"}))
        return refuse_request("invalid execution mode");
    if (!request.capabilities.is_object()) return refuse_request("capabilities must be an object");
    if (request.active_visual_context && !request.active_visual_context->is_object())
        return refuse_request("activeVisualContext must be an object or null");
    if (request.pending_task && !request.pending_task->is_object())
        return refuse_request("pendingTask must be an object or null");

    std::set<std::string_view> keys;
    for (const VisualAttachmentContext& attachment : request.attachments)
        if (attachment.resource_key) keys.insert(*attachment.resource_key);
    for (const VisualAttachmentContext& attachment : request.attachments) {
        const auto& duplicate_of = attachment.duplicate_of_resource_key;
        if (duplicate_of && (duplicate_of == attachment.resource_key || !keys.contains(*duplicate_of)))
            return refuse_request("duplicateOfResourceKey must reference another available resource");
    }
    return {};
}

}  // namespace

VisualResult<VisualRouteDecision> route(const CloudClient& cloud, VisualAgentRequest request, std::string_view key) {
    if (auto checked = check_request(request); !checked) return std::unexpected(std::move(checked.error()));

    std::vector<json_record::Json> history;
    for (json_record::Json& item : request.history)
        if (auto kept = normalize_history_item(std::move(item))) history.push_back(std::move(*kept));
    std::ranges::reverse(history);
    request.history = std::move(history);
    request.memory_context = normalized_optional_text(std::move(request.memory_context));

    return route_with_model(cloud, std::move(request), key);
}

}  // namespace nuvra::visual_agent
