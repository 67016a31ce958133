#pragma once

// The legal expert's router: its request, file candidates and decision records, the decision's reading
// out of a model reply, the checks a decision must pass, and `route`, which asks the model for one
// decision (with at most one repair call). The route tool's definition is here too.
//
// The request and its candidates are read leniently (unknown keys skipped); the decision strictly
// (unknown keys refused, a repeated key refused, `route`, `needsVision`, `sourceResourceKeys`,
// `confidence` and `requiresCurrentSources` required). Every record is written with all its keys in
// declared order, absent values as null.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "experience/experience.hpp"
#include "experts/routing/document_action.hpp"
#include "experts/routing/route_error.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

enum class LegalRoute : std::uint8_t { Chat, Legal, Document };

using LegalDocumentAction = routing::DocumentAction;

using LegalOfficeFormat = routing::OfficeFormat;

}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::LegalRoute> {
    static constexpr std::array<std::string_view, 3> names{"chat", "legal", "document"};
    static constexpr bool identifier_form = true;
};

namespace nuvra {

// One file candidate of the turn.
struct LegalAttachmentContext {
    std::string name;
    std::string kind;   // "image", "video" or "file" at the access gate
    std::optional<std::string> mime_type;
    std::string scope;  // "current", "quoted", "history", "desktop", "library" or "cloud" at the access gate
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> resource_key;  // what a decision names as a source or a delete target
    std::optional<std::string> message_id;    // the message that carries the file

    bool operator==(const LegalAttachmentContext&) const = default;

    static constexpr std::string_view record_name = "LegalAttachmentContext";
    static constexpr auto record_fields() {
        using json_record::field;
        using A = LegalAttachmentContext;
        return std::tuple{field("name", &A::name),           field("kind", &A::kind),
                          field("mimeType", &A::mime_type),  field("scope", &A::scope),
                          field("sizeBytes", &A::size_bytes), field("resourceKey", &A::resource_key),
                          field("messageId", &A::message_id)};
    }
};

struct LegalAgentRequest {
    std::string conversation_id;
    std::string prompt;                      // as the page composed it; the router trims it
    std::vector<json_record::Json> history;  // items of any shape; the router keeps user and assistant ones
    std::vector<LegalAttachmentContext> attachments;
    std::optional<std::string> memory_context;
    bool file_inventory_complete = false;  // `attachments` is the complete local and cloud inventory

    bool operator==(const LegalAgentRequest&) const = default;

    static constexpr std::string_view record_name = "LegalAgentRequest";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using R = LegalAgentRequest;
        return std::tuple{field("conversationId", &R::conversation_id),
                          field("prompt", &R::prompt),
                          field("history", &R::history, default_value),
                          field("attachments", &R::attachments, default_value),
                          field("memoryContext", &R::memory_context),
                          field("fileInventoryComplete", &R::file_inventory_complete, default_value)};
    }
};

struct LegalRouteDecision {
    LegalRoute route = LegalRoute::Chat;
    bool needs_vision = false;
    bool use_conversation_context = false;
    bool use_built_in_agreement = false;
    std::optional<LegalDocumentAction> document_action;
    std::vector<LegalOfficeFormat> office_formats;
    bool save_to_desktop = false;
    std::vector<std::string> source_resource_keys;
    std::optional<std::string> source_message_id;
    std::optional<std::string> recalled_memory_context;  // set by the router, never read from the model
    std::vector<std::string> delete_target_keys;
    bool needs_file_inventory = false;
    bool delete_no_matches = false;
    bool use_referenced_content = false;
    std::optional<std::string> document_title;
    std::optional<std::string> fragment_query;
    double confidence = 0;
    std::optional<std::string> reply;
    std::optional<std::string> search_query;
    bool requires_current_sources = false;
    std::string router_model;
    std::optional<ExperienceDraft> experience_draft;

    bool operator==(const LegalRouteDecision&) const = default;

    static constexpr std::string_view record_name = "LegalRouteDecision";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using D = LegalRouteDecision;
        return std::tuple{field("route", &D::route),
                          field("needsVision", &D::needs_vision),
                          field("useConversationContext", &D::use_conversation_context, default_value),
                          field("useBuiltInAgreement", &D::use_built_in_agreement, default_value),
                          field("documentAction", &D::document_action),
                          field("officeFormats", &D::office_formats, default_value),
                          field("saveToDesktop", &D::save_to_desktop, default_value),
                          field("sourceResourceKeys", &D::source_resource_keys),
                          field("sourceMessageId", &D::source_message_id),
                          field("recalledMemoryContext", &D::recalled_memory_context, json_record::write_only),
                          field("deleteTargetKeys", &D::delete_target_keys, default_value),
                          field("needsFileInventory", &D::needs_file_inventory, default_value),
                          field("deleteNoMatches", &D::delete_no_matches, default_value),
                          field("useReferencedContent", &D::use_referenced_content, default_value),
                          field("documentTitle", &D::document_title),
                          field("fragmentQuery", &D::fragment_query),
                          field("confidence", &D::confidence),
                          field("reply", &D::reply),
                          field("searchQuery", &D::search_query),
                          field("requiresCurrentSources", &D::requires_current_sources),
                          field("routerModel", &D::router_model, default_value),
                          field("experienceDraft", &D::experience_draft)};
    }
};

// The legal router's error.
using LegalAgentError =
    routing::RouteError<"invalid legal request: {}", "legal router returned invalid output: {}">;

template <class T>
using LegalResult = std::expected<T, LegalAgentError>;

namespace legal_agent {

inline constexpr std::string_view kRouterModel = "gemini-3.8-flash";
inline constexpr double kConfidenceThreshold = 0.75;
inline constexpr std::size_t kMaxPromptChars = 4000;
inline constexpr std::size_t kMaxMemoryChars = 6000;

inline constexpr std::string_view kRouteToolId = "nuvra.legal_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// "Create", "Summarize", … and "Docx", "Xlsx": the names the checks' messages print.
std::string_view action_label(LegalDocumentAction action);
std::string_view format_label(LegalOfficeFormat format);

// A decision from the JSON text of one object; the reader's message (with line and column) otherwise.
std::expected<LegalRouteDecision, std::string> read_decision(std::string_view json_text);
// A decision from a parsed value; the reader's message otherwise.
std::expected<LegalRouteDecision, std::string> read_decision_value(const json_record::Json& value);

// The decision in a model's reply text: the slice from the first "{" to the last "}", read strictly;
// when that fails and the slice carries "experienceDraft", read again with the draft set to null.
std::expected<LegalRouteDecision, std::string> decision_from_reply(std::string_view reply_text);

// The model's text in a cloud chat reply: `output_text`, `text` or `content`, else the first choice's
// message content (a text, or the "text" and "output_text" parts joined by line breaks), trimmed.
std::optional<std::string> response_text(const nlohmann::json& reply);

// A history item as a chat message {"content", "role"}: user and assistant items with non-blank text
// content only; a text `messageId` is shown before the content as data.
std::optional<nlohmann::json> normalize_history(const nlohmann::json& item);

// The text trimmed; none when blank or absent.
std::optional<std::string> clean(const std::optional<std::string>& text);

// Completes and checks a decision read from the model against the request that produced it: the model
// name, the trimmed optional texts, the confidence, route and source rules. The first failure's message.
std::expected<void, std::string> accept_decision(LegalRouteDecision& decision, const LegalAgentRequest& request,
                                                 std::string_view trimmed_prompt);

// Each source key names exactly one candidate of this conversation ("current", "quoted" or "history")
// whose kind suits the action.
std::expected<void, std::string> validate_sources(const LegalRouteDecision& decision,
                                                  const LegalAgentRequest& request);

// The messages of the first model call: system prompt, file block, memory block, history, prompt.
std::vector<nlohmann::json> route_messages(const LegalAgentRequest& request, std::string_view trimmed_prompt);

// Routes one request: one model call, and one repair call when the first decision fails.
LegalResult<LegalRouteDecision> route(const CloudClient& cloud, LegalAgentRequest request,
                                      std::string_view key_prefix);

// The user's words of a routed prompt: the prompt without the lines in which the page names the
// controlled sources the router may choose ("【可用受控来源：…】"), trimmed.
std::string user_words(std::string_view prompt);

// The definition of "nuvra.legal_route"; new on every call.
ToolDefinition legal_route_definition();

}  // namespace legal_agent
}  // namespace nuvra
