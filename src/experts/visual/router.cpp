#include "experts/visual/router.hpp"

#include <array>

#include <fmt/format.h>

#include "cloud/cloud_chat_tool.hpp"
#include "experts/routing/router.hpp"
#include "experts/visual/compact_visual_context.hpp"
#include "experts/visual/decision_helpers.hpp"
#include "experts/visual/decode.hpp"
#include "experts/visual/prompts.hpp"

namespace nuvra::visual_agent {
namespace {

using json_record::Json;

constexpr std::array<std::string_view, 3> kReplyPointers{
    "/response/choices/0/message/content", "/choices/0/message/content", "/data/choices/0/message/content"};
constexpr ReplyPlaces kVisualReplyPlaces{cloud_chat_tool::kReplyKeys, kReplyPointers, true};

// The member `key` of an object, or null.
Json member_or_null(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? Json(nullptr) : *found;
}

Json capability_entries(const Json& list) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const Json& entry : list) {
        // A present `capability_version` decides, even when it is null.
        const bool snake = entry.is_object() && entry.contains("capability_version");
        out.push_back(Json{{"available", member_or_null(entry, "available")},
                           {"capabilityVersion", member_or_null(entry, snake ? "capability_version" : "capabilityVersion")},
                           {"intent", member_or_null(entry, "intent")}});
    }
    return out;
}

Json visual_skills(const Json& list) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const Json& entry : list)
        if (auto summary = visual_skill_summary(entry)) out.push_back(std::move(*summary));
    return out;
}

Json active_context(const VisualAgentRequest& request) {
    if (!request.active_visual_context) return nullptr;
    Json completed = Json::array();
    for (const Json& context : revision_contexts(request)) completed.push_back(compact_visual_context::compact_task(context));
    return Json{{"completedTasks", std::move(completed)},
                {"recentCompletedTaskId", member_or_null(*request.active_visual_context, "taskId")}};
}

Json available_files(const VisualAgentRequest& request) {
    Json out = Json::array();
    for (const VisualAttachmentContext& attachment : request.attachments)
        if (!attachment.duplicate_of_resource_key) out.push_back(json_record::to_value(attachment));
    return out;
}

std::string correction_message(const VisualAgentError& refusal) {
    return fmt::format("{}{}{}{}", kCorrectionLead, refusal.display(), kCorrectionTail, kCorrectionRules);
}

VisualAgentError both_refused(const VisualAgentError&, const VisualAgentError& second) {
    const std::string text = second.display();
    return VisualAgentError::invalid_output(
        fmt::format(fmt::runtime(kDoubleRefusalTemplate), double_refusal_reason(text), text));
}

const routing::Expert<VisualRouteDecision, VisualAgentError> kRouteExpert{
    .model = kRouterModel,
    .reply_places = kVisualReplyPlaces,
    .cloud_error = &VisualAgentError::cloud,
    .invalid_output = &VisualAgentError::invalid_output,
    .repair_instruction = &correction_message,
    .both_refused = &both_refused,
    .reply_text = &response_text,
    .repair_without_text = "结构纠正结果没有文本内容",
};

}  // namespace

Json capability_summary(const Json& capabilities) {
    return Json{{"capabilities", capability_entries(member_or_null(capabilities, "capabilities"))},
                {"visualSkills", visual_skills(member_or_null(capabilities, "visualSkills"))}};
}

Json state_object(const VisualAgentRequest& request) {
    return Json{{"active_visual_context", active_context(request)},
                {"available_files", available_files(request)},
                {"capabilities", capability_summary(request.capabilities)},
                {"execution_mode", request.execution_mode},
                {"file_inventory_complete", request.file_inventory_complete},
                {"local_memory", request.memory_context ? Json(*request.memory_context) : Json(nullptr)},
                {"pending_task", request.pending_task ? *request.pending_task : Json(nullptr)},
                {"source_count", request.source_count}};
}

std::vector<Json> route_messages(const VisualAgentRequest& request) {
    std::vector<Json> messages;
    messages.reserve(request.history.size() + 3);
    messages.push_back(routing::chat_message("system", kSystemPrompt));
    messages.push_back(
        routing::chat_message("system", fmt::format("{}{}", kStatePrefix, json_record::dump(state_object(request)))));
    for (const Json& entry : request.history) messages.push_back(entry);
    messages.push_back(routing::chat_message("user", request.prompt));
    return messages;
}

std::optional<std::string> response_text(const Json& response) {
    if (auto text = cloud_reply_text(response, kVisualReplyPlaces)) return text;
    // A blank text at the deciding pointer is an empty reply rather than none.
    for (std::string_view place : kReplyPointers) {
        const Json::json_pointer pointer{std::string(place)};
        if (!response.contains(pointer)) continue;
        if (response.at(pointer).is_string()) return std::string();
        return std::nullopt;
    }
    return std::nullopt;
}

std::string_view double_refusal_reason(std::string_view text) {
    const auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
    if (has("pending") || has("revision")) return kTaskStateReason;
    if (has("factualEvidence") || has("factIds") || has("商品事实") || has("statement")) return kFactReason;
    return kFieldReason;
}

VisualResult<VisualRouteDecision> route_with_model(const CloudClient& cloud, VisualAgentRequest request,
                                                   std::string_view key) {
    const std::string first_key = fmt::format("{}:{}", key, kRouterModel);
    routing::Turn<VisualRouteDecision, VisualAgentError> turn{
        .prompt = request.prompt,
        .messages = route_messages(request),
        .keys = {first_key, first_key + ":repair"},
        .decode = [&request](std::string_view reply) { return decode_decision(reply, request, kRouterModel); },
    };
    return routing::route(cloud, kRouteExpert, std::move(turn));
}

}  // namespace nuvra::visual_agent
