#include "experts/finance/finance_agent.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "cloud/cloud_chat_tool.hpp"
#include "common/text.hpp"
#include "experts/finance/prompts.hpp"
#include "experts/routing/router.hpp"
#include "experts/visual/request.hpp"

namespace nuvra {

namespace finance_agent {

namespace {

using Json = nlohmann::json;
using Action = FinanceDocumentAction;
using Scope = FinanceContextScope;

constexpr std::array<std::string_view, 4> kReplyPointers{"/response/choices/0/message/content",
                                                         "/choices/0/message/content",
                                                         "/response/output/0/content", "/output/0/content"};
// A list of parts at a pointer gives the `text` of every part, joined with nothing between.
constexpr ReplyPlaces kFinanceReplyPlaces{cloud_chat_tool::kReplyKeys, kReplyPointers, true, {}, ""};

FinanceResult<void> refuse(std::string_view message) {
    return std::unexpected(FinanceAgentError::invalid_output(std::string(message)));
}

bool is_one_of(Action action, std::initializer_list<Action> group) {
    return std::find(group.begin(), group.end(), action) != group.end();
}

bool has_scope(const std::vector<Scope>& scopes, Scope scope) {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

bool present(const std::optional<std::string>& text) {
    return text && !text::is_blank(*text);
}

std::string_view stage_name(bool confirmation) {
    return confirmation ? kConfirmationStage : kInitialStage;
}

// The route tool's output schema, held to every decision a stage accepts so that a decision the audit
// row would refuse still reaches a correction.
FinanceResult<void> check_schema(const FinanceRouteDecision& decision) {
    static const Json schema = finance_route_definition().output_schema;
    if (auto checked = routing::check_output_schema(schema, json_record::to_value(decision)); !checked)
        return refuse(checked.error());
    return {};
}

// What every decoded decision goes through: the router's model name, the confidence clamped into 0..1,
// the contract of its stage and the output schema.
FinanceResult<void> complete_decision(FinanceRouteDecision& decision, bool confirmation) {
    decision.router_model = std::string(kRouterModel);
    decision.confidence = std::clamp(decision.confidence, 0.0, 1.0);
    if (auto normalized = normalize_decision(decision, confirmation); !normalized) return normalized;
    return check_schema(decision);
}

FinanceResult<Json> call_model(const CloudClient& cloud, std::string_view trimmed_prompt,
                               const std::vector<Json>& messages, std::string key) {
    auto reply = cloud.chat(
        routing::model_request(kRouterModel, std::string(trimmed_prompt), messages, std::move(key)));
    if (!reply) return std::unexpected(FinanceAgentError::cloud(std::move(reply.error())));
    return std::move(*reply);
}

}  // namespace

std::expected<FinanceRouteDecision, std::string> read_decision(std::string_view json_text) {
    return json_record::object_from_text<FinanceRouteDecision>(json_text);
}

std::optional<std::string> response_text(const nlohmann::json& reply) {
    return cloud_reply_text(reply, kFinanceReplyPlaces);
}

FinanceResult<FinanceRouteDecision> decode_model_decision(std::string_view text) {
    auto slice = routing::cut_outer_object(text);
    if (!slice) return std::unexpected(FinanceAgentError::invalid_output(std::move(slice.error())));
    auto decision = read_decision(*slice);
    if (!decision) return std::unexpected(FinanceAgentError::invalid_output(std::move(decision.error())));
    return std::move(*decision);
}

FinanceResult<void> normalize_decision(FinanceRouteDecision& d, bool confirmation) {
    for (std::optional<std::string>* text :
         {&d.reply, &d.search_query, &d.source_attachment_name, &d.document_title, &d.fragment_query,
          &d.api_url, &d.target_url, &d.browser_goal})
        *text = visual_agent::normalized_optional_text(std::move(*text));

    if (d.needs_context == d.context_scopes.empty())
        return refuse("needsContext must agree with explicit contextScopes");
    if (d.needs_context || d.needs_memory) {
        if (confirmation) return refuse("context confirmation must return an executable route or clarify");
        return {};
    }
    if (!std::isfinite(d.confidence) ||
        (d.confidence < kConfidenceThreshold && d.route != FinanceRoute::Clarify))
        return refuse("low-confidence decisions must request clarification");
    const bool document_fields = d.document_action || !d.office_formats.empty() || d.save_to_desktop ||
                                 !d.delete_target_keys.empty() || d.needs_file_inventory ||
                                 d.delete_no_matches;
    if (d.route != FinanceRoute::FinanceDocument && document_fields)
        return refuse("non-document route cannot contain document actions or output");
    if (d.needs_vision && d.source_type != FinanceSourceType::Attachments)
        return refuse("vision requires attachment source");
    if ((d.needs_web || d.needs_knowledge) && !d.search_query)
        return refuse("requested retrieval requires a model-authored searchQuery");
    if (d.source_attachment_name && d.source_type != FinanceSourceType::Attachments &&
        d.route != FinanceRoute::FinanceDocument)
        return refuse("selected attachment requires attachment source");
    if (d.source_type == FinanceSourceType::Api && !(d.api_url && d.api_url->starts_with("https://")))
        return refuse("api source requires an explicit HTTPS apiUrl");
    if (d.source_type == FinanceSourceType::Browser &&
        !(d.target_url && (d.target_url->starts_with("https://") || d.target_url->starts_with("http://"))))
        return refuse("browser source requires an explicit HTTP(S) targetUrl");

    switch (d.route) {
        case FinanceRoute::Chat: {
            const bool vision = d.needs_vision && d.source_type == FinanceSourceType::Attachments;
            const bool direct = !d.needs_vision && d.source_type == FinanceSourceType::None && d.reply;
            if (!vision && !direct)
                return refuse("chat requires either a direct reply or an attachment-backed vision request");
            return {};
        }
        case FinanceRoute::FinanceConsult:
            return {};
        case FinanceRoute::FinanceDocument:
            return normalize_document_decision(d);
        case FinanceRoute::FinanceAnalysis:
            if (!d.analysis_action) return refuse("finance_analysis requires analysisAction");
            return {};
        case FinanceRoute::Clarify:
            if (!d.reply) return refuse("clarify route requires reply");
            return {};
    }
    return {};
}

FinanceResult<void> normalize_document_decision(const FinanceRouteDecision& d) {
    if (!d.document_action) return refuse("document route requires documentAction");
    const Action a = *d.document_action;
    if (is_one_of(a, {Action::Retrieve, Action::Read, Action::Extract, Action::Summarize, Action::Delete,
                      Action::Clarify}) &&
        (!d.office_formats.empty() || d.save_to_desktop))
        return refuse("non-output document action cannot request an Office file");
    if (is_one_of(a, {Action::Retrieve, Action::Read, Action::Extract, Action::Summarize}) &&
        !d.source_attachment_name)
        return refuse("document source action requires sourceAttachmentName");
    if (is_one_of(a, {Action::Modify, Action::Export}) && !d.source_attachment_name &&
        !d.use_referenced_content)
        return refuse("modify/export requires an attachment or referenced content");
    if (a == Action::Delete) {
        if (d.use_referenced_content)
            return refuse("delete requires a real attachment, not referenced chat content");
        const int chosen =
            int(!d.delete_target_keys.empty()) + int(d.needs_file_inventory) + int(d.delete_no_matches);
        if (chosen != 1 || d.source_attachment_name)
            return refuse("delete requires exactly one of inventory, exact target keys, or no matches");
        return {};
    }
    if (a == Action::Extract && !d.fragment_query) return refuse("extract requires fragmentQuery");
    if (!d.delete_target_keys.empty() || d.needs_file_inventory || d.delete_no_matches)
        return refuse("delete target fields are reserved for delete");
    if (is_one_of(a, {Action::Create, Action::Redraft, Action::Modify, Action::Export}) &&
        d.office_formats.empty())
        return refuse("file-producing document action requires officeFormats");
    return {};
}

std::optional<nlohmann::json> normalize_history(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto role = json_record::string_member(item, "role");
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    const auto content = non_blank_text(item.contains("content") ? item["content"] : Json());
    if (!content) return std::nullopt;
    return routing::chat_message(*role, text::truncate_chars(*content, kHistoryContentChars));
}

std::vector<nlohmann::json> stage_messages(const FinanceAgentRequest& request,
                                           const FinanceRouteDecision* first,
                                           std::string_view trimmed_prompt) {
    const bool confirmation = first != nullptr;
    const auto asked = [&](Scope scope) { return confirmation && has_scope(first->context_scopes, scope); };

    // The last 20 usable items, oldest first.
    std::vector<Json> history;
    for (auto item = request.history.rbegin();
         item != request.history.rend() && history.size() < kHistoryItems; ++item)
        if (auto message = normalize_history(*item)) history.push_back(std::move(*message));
    std::reverse(history.begin(), history.end());

    Json files = Json::array();
    for (const FinanceAttachmentContext& attachment : request.attachments)
        if (asked(Scope::Documents) || request.file_inventory_complete || attachment.scope == "current" ||
            attachment.scope == "quoted")
            files.push_back(json_record::to_value(attachment));

    std::vector<Json> messages;
    const auto system = [&](std::string_view intro, std::string_view body) {
        messages.push_back(routing::chat_message("system", fmt::format("{}{}", intro, body)));
    };
    messages.push_back(routing::chat_message("system", confirmation ? kConfirmationPrompt : kInitialPrompt));
    system(kFilesIntro, json_record::dump(Json{{"fileInventoryComplete", request.file_inventory_complete},
                                               {"files", std::move(files)}}));
    if (confirmation) system(kFirstDecisionIntro, json_record::to_text(*first));
    if (asked(Scope::Tasks) && present(request.task_context))
        system(kTaskContextIntro, text::truncate_chars(*request.task_context, kContextChars));
    if (!confirmation && !history.empty()) system(kHistoryIntro, json_record::dump(Json(history)));
    if (confirmation && first->needs_memory && present(request.memory_context))
        system(kMemoryIntro, text::truncate_chars(*request.memory_context, kContextChars));
    if (asked(Scope::Conversation)) messages.insert(messages.end(), history.begin(), history.end());
    messages.push_back(routing::chat_message("user", trimmed_prompt));
    return messages;
}

FinanceResult<FinanceRouteDecision> repair_model_decision_attempt(
    const CloudClient& cloud, std::string_view trimmed_prompt, std::vector<nlohmann::json> messages,
    std::string_view previous_reply, std::string conflict, std::string_view key_prefix, bool confirmation,
    int attempt) {
    std::string rejected(previous_reply);
    for (;; ++attempt) {
        messages.push_back(routing::chat_message("assistant", text::truncate_chars(rejected, kContextChars)));
        messages.push_back(routing::chat_message(
            "system", fmt::format("{}{}{}", kCorrectionPrefix, conflict, kCorrectionText)));
        auto reply = call_model(cloud, trimmed_prompt, messages,
                                fmt::format("{}:finance-route:{}:semantic-correction-{}", key_prefix,
                                            stage_name(confirmation), attempt));
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto text = response_text(*reply);
        if (!text)
            return std::unexpected(
                FinanceAgentError::invalid_output("semantic correction response has no text content"));
        rejected = std::move(*text);

        auto decision = decode_model_decision(rejected);
        if (!decision) {
            if (attempt >= kMaxCorrections) return decision;
            conflict = decision.error().display();
            continue;
        }
        auto completed = complete_decision(*decision, confirmation);
        if (completed) return decision;
        if (attempt >= kMaxCorrections) return std::unexpected(std::move(completed.error()));
        conflict = completed.error().message();
    }
}

FinanceResult<FinanceRouteDecision> route_internal(const CloudClient& cloud,
                                                   const FinanceAgentRequest& request,
                                                   const std::optional<FinanceRouteDecision>& first,
                                                   std::string_view key_prefix, bool confirmation) {
    const std::string prompt(text::trim(request.prompt));
    if (prompt.empty() || text::count_chars(prompt) > kMaxPromptChars)
        return std::unexpected(
            FinanceAgentError::invalid_request("prompt must contain 1 to 4000 characters"));

    const FinanceRouteDecision* shown = confirmation && first ? &*first : nullptr;
    std::vector<Json> messages = stage_messages(request, shown, prompt);
    auto reply = call_model(cloud, prompt, messages,
                            fmt::format("{}:finance-route:{}", key_prefix, stage_name(confirmation)));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto text = response_text(*reply);
    if (!text) return std::unexpected(FinanceAgentError::invalid_output("response has no text content"));

    auto decision = decode_model_decision(*text);
    if (!decision) {
        decision = repair_model_decision_attempt(cloud, prompt, std::move(messages), *text,
                                                 decision.error().display(), key_prefix, confirmation, 1);
    } else if (auto completed = complete_decision(*decision, confirmation); !completed) {
        decision = repair_model_decision_attempt(cloud, prompt, std::move(messages), *text,
                                                 completed.error().message(), key_prefix, confirmation, 1);
    }
    if (!decision) return decision;

    if (decision->delete_no_matches && !request.file_inventory_complete)
        return std::unexpected(
            FinanceAgentError::invalid_output("deleteNoMatches requires a complete file inventory"));
    return decision;
}

FinanceResult<FinanceRouteDecision> route_with_context(const CloudClient& cloud,
                                                       const FinanceAgentRequest& request,
                                                       const FinanceRouteDecision& first,
                                                       std::string_view key_prefix) {
    auto decision = route_internal(cloud, request, first, key_prefix, true);
    if (!decision) return decision;
    decision->applied_context_scopes = first.context_scopes;
    decision->memory_applied = first.needs_memory && present(request.memory_context);
    return decision;
}

}  // namespace finance_agent
}  // namespace nuvra
