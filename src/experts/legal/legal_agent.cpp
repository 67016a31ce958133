#include "experts/legal/legal_agent.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "cloud/cloud_chat_tool.hpp"
#include "common/text.hpp"
#include "experts/legal/prompts.hpp"
#include "experts/routing/router.hpp"

namespace nuvra {

namespace legal_agent {

namespace {

using Json = nlohmann::json;
using Action = LegalDocumentAction;
using Check = std::expected<void, std::string>;

constexpr std::array<std::string_view, 2> kReplyPointers{"/response/choices/0/message/content",
                                                        "/choices/0/message/content"};
constexpr std::array<std::string_view, 2> kReplyPartTypes{"text", "output_text"};
constexpr ReplyPlaces kLegalReplyPlaces{cloud_chat_tool::kReplyKeys, kReplyPointers, true,
                                        kReplyPartTypes};

Check refuse(std::string_view message) { return std::unexpected(std::string(message)); }

bool is_one_of(Action action, std::initializer_list<Action> group) {
    return std::find(group.begin(), group.end(), action) != group.end();
}

bool source_only(Action a) {
    return is_one_of(a, {Action::Retrieve, Action::Read, Action::Extract, Action::Summarize, Action::Export,
                         Action::Delete, Action::Clarify});
}
bool non_output(Action a) {
    return is_one_of(a, {Action::Retrieve, Action::Read, Action::Extract, Action::Summarize, Action::Delete,
                         Action::Clarify});
}
bool single_source(Action a) {
    return is_one_of(a, {Action::Retrieve, Action::Read, Action::Extract, Action::Summarize});
}
bool file_producing(Action a) { return is_one_of(a, {Action::Create, Action::Redraft, Action::Modify, Action::Export}); }
bool file_kind_only(Action a) {
    return is_one_of(a, {Action::Modify, Action::Retrieve, Action::Read, Action::Extract, Action::Summarize,
                         Action::Export});
}

Check check_confidence(const LegalRouteDecision& d) {
    const double c = d.confidence;
    const bool acted = d.route == LegalRoute::Document && d.document_action;
    const bool clarify = acted && *d.document_action == Action::Clarify;
    const double floor = clarify ? 0.0 : kConfidenceThreshold;
    if (!std::isfinite(c) || c < floor || c > 1.0)
        return refuse("legal route confidence is insufficient; return clarify with a specific question");
    return {};
}

Check check_chat(LegalRouteDecision& d) {
    if (!d.needs_vision && !d.reply) return refuse("non-vision chat route requires reply");
    if (d.document_action || !d.office_formats.empty() || !d.delete_target_keys.empty() || d.save_to_desktop ||
        d.needs_file_inventory || d.use_referenced_content || d.delete_no_matches || d.requires_current_sources ||
        d.use_built_in_agreement)
        return refuse("chat route cannot contain a document action or file output");
    return {};
}

Check check_legal(LegalRouteDecision& d, std::string_view trimmed_prompt) {
    std::vector<std::string> fields;
    if (d.document_action) fields.push_back(fmt::format("documentAction=Some({})", action_label(*d.document_action)));
    if (!d.office_formats.empty()) {
        std::vector<std::string_view> names;
        for (LegalOfficeFormat format : d.office_formats) names.push_back(format_label(format));
        fields.push_back(fmt::format("officeFormats=[{}]", fmt::join(names, ", ")));
    }
    if (d.save_to_desktop) fields.emplace_back("saveToDesktop=true");
    if (!d.delete_target_keys.empty()) fields.emplace_back("deleteTargetKeys=[...]");
    if (d.needs_file_inventory) fields.emplace_back("needsFileInventory=true");
    if (d.delete_no_matches) fields.emplace_back("deleteNoMatches=true");
    if (!fields.empty())
        return refuse(fmt::format("legal route cannot contain document/file fields: {}", fmt::join(fields, ", ")));
    d.reply.reset();
    if (!d.search_query) d.search_query = std::string(trimmed_prompt);
    return {};
}

Check check_document(LegalRouteDecision& d) {
    if (!d.document_action) return refuse("document route requires documentAction");
    const Action a = *d.document_action;
    if (source_only(a) && d.requires_current_sources)
        return refuse(
            "source-only document action cannot perform external research; use create/redraft for a researched "
            "deliverable");
    if (a == Action::Clarify) {
        if (!d.reply || !d.source_resource_keys.empty() || d.use_referenced_content || d.use_built_in_agreement)
            return refuse("clarify requires a question and no executable sources");
    } else {
        d.reply.reset();
    }
    if (non_output(a) && (!d.office_formats.empty() || d.save_to_desktop))
        return refuse("non-output document action cannot request an Office file");
    if (single_source(a) && d.source_resource_keys.size() != 1)
        return refuse("document source action requires exactly one sourceResourceKey");
    if (a == Action::Delete) {
        if (d.use_referenced_content) return refuse("delete requires a real attachment, not referenced chat content");
        const int chosen = int(d.needs_file_inventory) + int(!d.delete_target_keys.empty()) + int(d.delete_no_matches);
        if (chosen != 1 || !d.source_resource_keys.empty() || d.use_built_in_agreement)
            return refuse("delete requires exactly one of inventory, exact target keys, or no matches");
        return {};
    }
    if ((a == Action::Modify || a == Action::Export) && d.source_resource_keys.empty() && !d.use_referenced_content &&
        !(a == Action::Export && d.use_built_in_agreement))
        return refuse("modify/export requires an attachment or referenced content");
    if (a == Action::Extract && !d.fragment_query) return refuse("extract requires fragmentQuery");
    if (!d.delete_target_keys.empty() || d.needs_file_inventory || d.delete_no_matches)
        return refuse("delete target fields are reserved for delete");
    if (file_producing(a) && d.office_formats.empty())
        return refuse("file-producing document action requires officeFormats");
    return {};
}

Check check_source_message(const LegalRouteDecision& d, const LegalAgentRequest& request) {
    if (!d.source_message_id) return {};
    std::size_t matches = 0;
    for (const Json& item : request.history) {
        if (json_record::string_member(item, "messageId") == d.source_message_id) ++matches;
    }
    if (matches != 1) return refuse("sourceMessageId is not a unique message in this conversation");
    return {};
}

Check check_vision(const LegalRouteDecision& d, const LegalAgentRequest& request) {
    if (!d.needs_vision) return {};
    const auto& keys = d.source_resource_keys;
    for (const LegalAttachmentContext& candidate : request.attachments) {
        if (candidate.kind == "image" && candidate.resource_key &&
            std::find(keys.begin(), keys.end(), *candidate.resource_key) != keys.end())
            return {};
    }
    return refuse("needsVision requires a selected image resource");
}

// The route tool's output schema, held to the accepted decision so a refusal still gets the repair call.
Check check_schema(const LegalRouteDecision& d) {
    static const Json schema = legal_route_definition().output_schema;
    return routing::check_output_schema(schema, json_record::to_value(d));
}

std::string repair_note(const LegalAgentError& refusal) {
    return fmt::format("{}{}{}", kRepairNotePrefix, refusal.display(), kRepairNoteSuffix);
}

std::string repair_instruction(const LegalAgentError&) { return std::string(kRepairInstruction); }

LegalAgentError both_refused(const LegalAgentError& first, const LegalAgentError& repair) {
    return LegalAgentError::invalid_output(
        fmt::format(fmt::runtime(kBothRefusedTemplate), first.display(), repair.display()));
}

// The legal expert as the routing skeleton sees it.
const routing::Expert<LegalRouteDecision, LegalAgentError> kRouteExpert{
    .model = kRouterModel,
    .reply_places = kLegalReplyPlaces,
    .cloud_error = &LegalAgentError::cloud,
    .invalid_output = &LegalAgentError::invalid_output,
    .repair_instruction = &repair_instruction,
    .repair_note = &repair_note,
    .both_refused = &both_refused,
};

LegalResult<LegalRouteDecision> decode(std::string_view reply_text, const LegalAgentRequest& request,
                                       std::string_view trimmed_prompt) {
    auto decision = decision_from_reply(reply_text);
    if (!decision) return std::unexpected(LegalAgentError::invalid_output(std::move(decision.error())));
    if (auto accepted = accept_decision(*decision, request, trimmed_prompt); !accepted)
        return std::unexpected(LegalAgentError::invalid_output(std::move(accepted.error())));
    return std::move(*decision);
}

}  // namespace

std::string_view action_label(LegalDocumentAction action) {
    static constexpr std::array<std::string_view, 10> labels{"Create",  "Redraft",   "Modify", "Retrieve", "Read",
                                                             "Extract", "Summarize", "Export", "Delete",   "Clarify"};
    return labels[static_cast<std::size_t>(action)];
}

std::string_view format_label(LegalOfficeFormat format) {
    return format == LegalOfficeFormat::Docx ? "Docx" : "Xlsx";
}

std::expected<LegalRouteDecision, std::string> read_decision(std::string_view json_text) {
    return json_record::object_from_text<LegalRouteDecision>(json_text);
}

std::expected<LegalRouteDecision, std::string> read_decision_value(const json_record::Json& value) {
    if (!value.is_object()) return json_record::object_from_text<LegalRouteDecision>(json_record::dump(value));
    return json_record::from_value<LegalRouteDecision>(value);
}

std::expected<LegalRouteDecision, std::string> decision_from_reply(std::string_view reply_text) {
    auto slice = routing::cut_outer_object(reply_text, "JSON object boundaries are invalid");
    if (!slice) return std::unexpected(std::move(slice.error()));
    auto first = read_decision(*slice);
    if (first) return first;
    // A faulty experience draft costs the draft, not the decision.
    auto value = json_record::parse(*slice);
    if (!value || !value->is_object() || !value->contains("experienceDraft"))
        return std::unexpected(std::move(first.error()));
    (*value)["experienceDraft"] = nullptr;
    return read_decision_value(*value);
}

std::optional<std::string> response_text(const nlohmann::json& reply) {
    return cloud_reply_text(reply, kLegalReplyPlaces);
}

std::string user_words(std::string_view prompt) {
    constexpr std::string_view kSourceNote = "【可用受控来源：";
    constexpr std::string_view kNoteEnd = "】";
    std::string kept;
    for (std::size_t start = 0; start <= prompt.size();) {
        const std::size_t end = std::min(prompt.find('\n', start), prompt.size());
        const std::string_view line = prompt.substr(start, end - start);
        const std::string_view bare = text::trim(line);
        if (!(bare.starts_with(kSourceNote) && bare.ends_with(kNoteEnd))) {
            if (!kept.empty()) kept += '\n';
            kept += line;
        }
        start = end + 1;
    }
    return std::string(text::trim(kept));
}

std::optional<nlohmann::json> normalize_history(const nlohmann::json& item) {
    const auto role = json_record::string_member(item, "role");
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    const auto content = clean(json_record::string_member(item, "content"));
    if (!content) return std::nullopt;
    if (const auto id = json_record::string_member(item, "messageId"))
        return routing::chat_message(*role,
                                     fmt::format("{}{}{}\n{}", kHistoryIdIntro, *id, kHistoryIdOutro, *content));
    return routing::chat_message(*role, *content);
}

std::optional<std::string> clean(const std::optional<std::string>& text) { return routing::clean(text); }

std::expected<void, std::string> validate_sources(const LegalRouteDecision& decision,
                                                  const LegalAgentRequest& request) {
    constexpr std::string_view kNotUnique = "sourceResourceKey is not a unique current-conversation resource";
    constexpr std::string_view kUnsupportedKind = "selected source kind is not supported by this document action";
    const auto& keys = decision.source_resource_keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
            keys.begin() + static_cast<std::ptrdiff_t>(i))
            return refuse("duplicate sourceResourceKey");
        const LegalAttachmentContext* found = nullptr;
        std::size_t matches = 0;
        for (const LegalAttachmentContext& candidate : request.attachments) {
            if (candidate.resource_key == keys[i]) {
                found = &candidate;
                ++matches;
            }
        }
        if (matches != 1) return refuse(kNotUnique);
        if (found->scope != "current" && found->scope != "history" && found->scope != "quoted")
            return refuse(kNotUnique);
        if (found->kind == "video") return refuse(kUnsupportedKind);
        if (decision.document_action && file_kind_only(*decision.document_action) && found->kind != "file")
            return refuse(kUnsupportedKind);
    }
    return {};
}

std::expected<void, std::string> accept_decision(LegalRouteDecision& d, const LegalAgentRequest& request,
                                                 std::string_view trimmed_prompt) {
    d.router_model = std::string(kRouterModel);
    d.reply = clean(d.reply);
    d.search_query = clean(d.search_query);
    d.source_message_id = clean(d.source_message_id);
    d.document_title = clean(d.document_title);
    d.fragment_query = clean(d.fragment_query);

    if (auto ok = check_confidence(d); !ok) return ok;
    if (d.use_referenced_content != d.source_message_id.has_value())
        return refuse("useReferencedContent requires an exact sourceMessageId and vice versa");
    Check routed;
    switch (d.route) {
        case LegalRoute::Chat: routed = check_chat(d); break;
        case LegalRoute::Legal: routed = check_legal(d, trimmed_prompt); break;
        case LegalRoute::Document: routed = check_document(d); break;
    }
    if (!routed) return routed;
    if (auto ok = validate_sources(d, request); !ok) return ok;
    if (d.document_action && (*d.document_action == Action::Modify || *d.document_action == Action::Export) &&
        (d.source_resource_keys.size() > 1 || (d.source_resource_keys.size() == 1 && d.use_referenced_content)))
        return refuse("modify/export requires one unambiguous source");
    if (auto ok = check_source_message(d, request); !ok) return ok;
    if (auto ok = check_vision(d, request); !ok) return ok;
    return check_schema(d);
}

std::vector<nlohmann::json> route_messages(const LegalAgentRequest& request, std::string_view trimmed_prompt) {
    std::vector<nlohmann::json> messages;
    messages.push_back(routing::chat_message("system", kRoutePrompt));
    const Json files{{"fileInventoryComplete", request.file_inventory_complete},
                     {"files", json_record::to_value(request.attachments)}};
    messages.push_back(routing::chat_message("system", fmt::format("{}{}", kFilesIntro, json_record::dump(files))));
    if (request.memory_context && !text::is_blank(*request.memory_context))
        messages.push_back(routing::chat_message(
            "system",
            fmt::format("{}{}", kMemoryIntro, text::truncate_chars(*request.memory_context, kMaxMemoryChars))));
    for (const Json& item : request.history)
        if (auto message = normalize_history(item)) messages.push_back(std::move(*message));
    messages.push_back(routing::chat_message("user", trimmed_prompt));
    return messages;
}

LegalResult<LegalRouteDecision> route(const CloudClient& cloud, LegalAgentRequest request,
                                      std::string_view key_prefix) {
    const std::string prompt(text::trim(request.prompt));
    if (prompt.empty() || text::count_chars(prompt) > kMaxPromptChars)
        return std::unexpected(LegalAgentError::invalid_request("prompt must contain 1 to 4000 characters"));

    routing::Turn<LegalRouteDecision, LegalAgentError> turn{
        .prompt = prompt,
        .messages = route_messages(request, prompt),
        .keys = {fmt::format("{}:legal-route", key_prefix), fmt::format("{}:legal-route-repair", key_prefix)},
        .decode = [&request, &prompt](std::string_view reply_text) { return decode(reply_text, request, prompt); },
    };
    auto decision = routing::route(cloud, kRouteExpert, std::move(turn));
    if (!decision) return decision;

    if (decision->delete_no_matches && !request.file_inventory_complete)
        return std::unexpected(
            LegalAgentError::invalid_output("deleteNoMatches requires a complete file inventory"));
    const auto action = decision->document_action;
    if (decision->use_conversation_context &&
        (!action || is_one_of(*action, {Action::Create, Action::Redraft, Action::Modify})))
        decision->recalled_memory_context = std::move(request.memory_context);
    return decision;
}

}  // namespace legal_agent
}  // namespace nuvra
