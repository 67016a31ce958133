#pragma once

// The finance expert's router. One user turn becomes one decision in two stages: the stage "initial"
// sees the message, its current and quoted files and the recent conversation as data; when its decision
// asks for context or memory, the stage "context-confirmation" sees exactly what was asked for (the
// conversation as real turns, the related tasks, every file candidate, the recalled memory) and must
// settle the route. Each stage lets the model correct a refused decision at most twice.
//
// The request, its file candidates and the decision are read leniently (unknown keys skipped, a repeated
// key refused) and written with all their keys in declared order, absent values as null. The decision's
// experience draft is dropped, not refused, when it does not read as a draft.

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
#include "experts/attachment_context.hpp"
#include "experts/routing/document_action.hpp"
#include "experts/routing/route_error.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

enum class FinanceRoute : std::uint8_t { Chat, FinanceConsult, FinanceDocument, FinanceAnalysis, Clarify };
enum class FinanceContextScope : std::uint8_t { Conversation, Tasks, Documents };
enum class FinanceSourceType : std::uint8_t { None, Attachments, Api, Browser };
enum class FinanceAnalysisAction : std::uint8_t { Calculate, Reconcile, Audit, Anomaly, Compare, Forecast };
using FinanceDocumentAction = routing::DocumentAction;
using FinanceOfficeFormat = routing::OfficeFormat;

}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::FinanceRoute> {
    static constexpr std::array<std::string_view, 5> names{"chat", "finance_consult", "finance_document",
                                                           "finance_analysis", "clarify"};
    static constexpr bool identifier_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::FinanceContextScope> {
    static constexpr std::array<std::string_view, 3> names{"conversation", "tasks", "documents"};
    static constexpr bool identifier_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::FinanceSourceType> {
    static constexpr std::array<std::string_view, 4> names{"none", "attachments", "api", "browser"};
    static constexpr bool identifier_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::FinanceAnalysisAction> {
    static constexpr std::array<std::string_view, 6> names{"calculate", "reconcile", "audit",
                                                           "anomaly",   "compare",   "forecast"};
    static constexpr bool identifier_form = true;
};

namespace nuvra {

// One file candidate of the turn.
struct FinanceAttachmentContext {
    std::string name;  // what a decision's `sourceAttachmentName` repeats exactly
    std::string kind;  // "image", "video" or "file" at the access gate
    std::optional<std::string> mime_type;
    std::string scope;  // "current", "quoted", "history", "desktop", "library" or "cloud" at the access gate
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> resource_key;  // what a delete decision names

    bool operator==(const FinanceAttachmentContext&) const = default;

    static constexpr std::string_view record_name = "FinanceAttachmentContext";
    static constexpr auto record_fields() {
        return experts::attachment_context_fields<FinanceAttachmentContext>();
    }
};

struct FinanceAgentRequest {
    std::string prompt;                      // as the page composed it; the router trims it
    std::vector<json_record::Json> history;  // items of any shape; the router keeps user and assistant ones
    std::vector<FinanceAttachmentContext> attachments;
    std::optional<std::string> memory_context;  // settled by the route command before the second stage
    std::optional<std::string> task_context;    // shown in the second stage when "tasks" was asked for
    bool file_inventory_complete = false;       // `attachments` is the complete local and cloud inventory

    bool operator==(const FinanceAgentRequest&) const = default;

    static constexpr std::string_view record_name = "FinanceAgentRequest";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using R = FinanceAgentRequest;
        return std::tuple{field("prompt", &R::prompt),
                          field("history", &R::history, default_value),
                          field("attachments", &R::attachments, default_value),
                          field("memoryContext", &R::memory_context),
                          field("taskContext", &R::task_context),
                          field("fileInventoryComplete", &R::file_inventory_complete, default_value)};
    }
};

struct FinanceRouteDecision {
    FinanceRoute route = FinanceRoute::Chat;
    bool needs_context = false;
    bool needs_memory = false;
    std::vector<FinanceContextScope> context_scopes;
    std::vector<FinanceContextScope> applied_context_scopes;  // set by the router after a confirmation
    bool memory_applied = false;                              // set by the router after a confirmation
    bool needs_knowledge = false;
    bool needs_web = false;
    FinanceSourceType source_type = FinanceSourceType::None;
    bool needs_vision = false;
    std::optional<FinanceAnalysisAction> analysis_action;
    std::optional<FinanceDocumentAction> document_action;
    std::vector<FinanceOfficeFormat> office_formats;
    bool save_to_desktop = false;
    std::optional<std::string> source_attachment_name;
    std::vector<std::string> delete_target_keys;
    bool needs_file_inventory = false;
    bool delete_no_matches = false;
    bool use_referenced_content = false;
    std::optional<std::string> document_title;
    std::optional<std::string> fragment_query;
    std::optional<std::string> search_query;
    std::optional<std::string> api_url;
    std::optional<std::string> target_url;
    std::optional<std::string> browser_goal;
    double confidence = 0;
    std::optional<std::string> reply;
    std::string router_model;
    DecisionExperienceDraft experience_draft;

    bool operator==(const FinanceRouteDecision&) const = default;

    static constexpr std::string_view record_name = "FinanceRouteDecision";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using D = FinanceRouteDecision;
        return std::tuple{field("route", &D::route),
                          field("needsContext", &D::needs_context, default_value),
                          field("needsMemory", &D::needs_memory, default_value),
                          field("contextScopes", &D::context_scopes, default_value),
                          field("appliedContextScopes", &D::applied_context_scopes, default_value),
                          field("memoryApplied", &D::memory_applied, default_value),
                          field("needsKnowledge", &D::needs_knowledge, default_value),
                          field("needsWeb", &D::needs_web, default_value),
                          field("sourceType", &D::source_type),
                          field("needsVision", &D::needs_vision, default_value),
                          field("analysisAction", &D::analysis_action),
                          field("documentAction", &D::document_action),
                          field("officeFormats", &D::office_formats, default_value),
                          field("saveToDesktop", &D::save_to_desktop, default_value),
                          field("sourceAttachmentName", &D::source_attachment_name),
                          field("deleteTargetKeys", &D::delete_target_keys, default_value),
                          field("needsFileInventory", &D::needs_file_inventory, default_value),
                          field("deleteNoMatches", &D::delete_no_matches, default_value),
                          field("useReferencedContent", &D::use_referenced_content, default_value),
                          field("documentTitle", &D::document_title),
                          field("fragmentQuery", &D::fragment_query),
                          field("searchQuery", &D::search_query),
                          field("apiUrl", &D::api_url),
                          field("targetUrl", &D::target_url),
                          field("browserGoal", &D::browser_goal),
                          field("confidence", &D::confidence),
                          field("reply", &D::reply),
                          field("routerModel", &D::router_model, default_value),
                          field("experienceDraft", &D::experience_draft, default_value)};
    }
};

// The finance router's error.
using FinanceAgentError =
    routing::RouteError<"invalid finance request: {}", "finance router returned invalid output: {}">;

template <class T>
using FinanceResult = std::expected<T, FinanceAgentError>;

namespace finance_agent {

inline constexpr std::string_view kRouterModel = "gemini-3.8-flash";
inline constexpr double kConfidenceThreshold = 0.65;
inline constexpr std::size_t kMaxPromptChars = 4000;
inline constexpr std::size_t kHistoryItems = 20;
inline constexpr std::size_t kHistoryContentChars = 4000;
inline constexpr std::size_t kContextChars = 6000;  // task and memory contexts, a rejected reply
inline constexpr int kMaxCorrections = 2;

inline constexpr std::string_view kInitialStage = "initial";
inline constexpr std::string_view kConfirmationStage = "context-confirmation";

inline constexpr std::string_view kRouteToolId = "nuvra.finance_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A decision from the JSON text of one object; the reader's message (with line and column) otherwise.
std::expected<FinanceRouteDecision, std::string> read_decision(std::string_view json_text);

// The model's text in a cloud chat reply: `output_text`, `text` or `content`, else the first existing of
// four content pointers (a text, or the `text` strings of a list joined with nothing between), trimmed.
std::optional<std::string> response_text(const nlohmann::json& reply);

// The decision in a model's reply text: the slice from the first "{" to the last "}", read as a decision.
FinanceResult<FinanceRouteDecision> decode_model_decision(std::string_view text);

// Trims the decision's optional texts in place and holds it to the contract of its stage
// (`confirmation`: the stage "context-confirmation"). An initial decision that asks for context passes
// at once. The first failed check's InvalidOutput.
FinanceResult<void> normalize_decision(FinanceRouteDecision& decision, bool confirmation);
// The checks of the route `finance_document`; part of `normalize_decision`.
FinanceResult<void> normalize_document_decision(const FinanceRouteDecision& decision);

// A history item as a chat message {"content", "role"}: objects whose `role` is "user" or "assistant"
// and whose `content` is non-blank text, the content trimmed and cut to 4000 characters.
std::optional<nlohmann::json> normalize_history(const nlohmann::json& item);

// The message list of a stage, ending with the user's trimmed prompt. `first` is the initial decision
// in the confirmation stage, none in the stage "initial".
std::vector<nlohmann::json> stage_messages(const FinanceAgentRequest& request,
                                           const FinanceRouteDecision* first,
                                           std::string_view trimmed_prompt);

// One correction call: the rejected reply and the conflict appended to `messages`, the model asked
// again; a refused answer gets one more correction while `attempt` is below 2.
FinanceResult<FinanceRouteDecision> repair_model_decision_attempt(
    const CloudClient& cloud, std::string_view trimmed_prompt, std::vector<nlohmann::json> messages,
    std::string_view previous_reply, std::string conflict, std::string_view key_prefix, bool confirmation,
    int attempt);

// Runs one stage: "initial" when `confirmation` is false (and `first` none), "context-confirmation"
// with the initial decision otherwise. Blocks for up to three model calls.
FinanceResult<FinanceRouteDecision> route_internal(const CloudClient& cloud,
                                                   const FinanceAgentRequest& request,
                                                   const std::optional<FinanceRouteDecision>& first,
                                                   std::string_view key_prefix, bool confirmation);

// The confirmation stage, its decision completed with the context it was given: the initial decision's
// scopes, and whether recalled memory was shown.
FinanceResult<FinanceRouteDecision> route_with_context(const CloudClient& cloud,
                                                       const FinanceAgentRequest& request,
                                                       const FinanceRouteDecision& first,
                                                       std::string_view key_prefix);

// The definition of "nuvra.finance_route"; new on every call.
ToolDefinition finance_route_definition();

}  // namespace finance_agent
}  // namespace nuvra
