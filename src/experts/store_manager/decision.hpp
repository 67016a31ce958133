#pragma once

// The store manager's route decision: the one JSON object in which the model answers a routing call.
// Read strictly (unknown keys skipped, repeated keys refused, `route`, `ready`, `needsVision` and
// `confidence` required) except for `experienceDraft`, which is dropped when it does not read as a draft.
// Written with all 30 keys in declared order, absent values as null.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experience/experience.hpp"
#include "experts/store_manager/shop_records.hpp"

namespace nuvra {

enum class StoreManagerRoute : std::uint8_t {
    WebSearch,
    ShortVideoCapture,
    VideoReverse,
    BrowserAutomation,
    BusinessAnalysis,
    OfficeDocument,
    FileDelete,
    Chat,
};

enum class StoreManagerKnowledgeScope : std::uint8_t { PlatformRules, Operations };

enum class StoreManagerOfficeFormat : std::uint8_t { Docx, Xlsx };

enum class StoreManagerAutomationScope : std::uint8_t { PublicWeb, StoreAccount };

enum class StoreManagerOperationsModule : std::uint8_t {
    BusinessDiagnosis,
    GrowthPlanning,
    PricingStrategy,
    CampaignPlanning,
    CompetitorAnalysis,
    OperationsReview,
    ProductSelection,
};

}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::StoreManagerRoute> {
    static constexpr std::array<std::string_view, 8> names{
        "web_search",        "short_video_capture", "video_reverse", "browser_automation",
        "business_analysis", "office_document",     "file_delete",   "chat"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::StoreManagerKnowledgeScope> {
    static constexpr std::array<std::string_view, 2> names{"platform_rules", "operations"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::StoreManagerOfficeFormat> {
    static constexpr std::array<std::string_view, 2> names{"docx", "xlsx"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::StoreManagerAutomationScope> {
    static constexpr std::array<std::string_view, 2> names{"public_web", "store_account"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::StoreManagerOperationsModule> {
    static constexpr std::array<std::string_view, 7> names{
        "business_diagnosis",  "growth_planning",   "pricing_strategy", "campaign_planning",
        "competitor_analysis", "operations_review", "product_selection"};
    static constexpr bool object_form = true;
};

namespace nuvra {

struct StoreManagerRouteDecision {
    StoreManagerRoute route = StoreManagerRoute::Chat;
    bool ready = false;  // false: `reply` asks the user one clarifying question
    bool needs_vision = false;
    bool needs_local_data = false;
    std::vector<StoreManagerKnowledgeScope> knowledge_scopes;
    std::optional<std::string> knowledge_query;
    std::optional<StoreManagerOperationsModule> operations_module;
    std::optional<std::string> web_search_query;
    std::optional<std::string> video_url;
    std::optional<std::string> source_video_name;
    std::optional<std::string> platform;
    std::optional<std::string> store_capability_id;
    std::optional<StoreManagerDouStoreAction> store_action;
    std::optional<StoreManagerSelectionSpec> selection_spec;
    std::optional<std::string> category_concept;
    std::optional<std::string> automation_goal;
    std::optional<StoreManagerAutomationScope> automation_scope;
    std::optional<std::string> target_url;
    std::optional<std::string> analysis_goal;
    std::vector<StoreManagerOfficeFormat> office_formats;
    bool save_to_desktop = false;
    std::optional<std::string> document_title;
    std::vector<std::string> delete_target_keys;
    bool needs_file_inventory = false;
    bool delete_no_matches = false;
    bool requires_confirmation = false;
    double confidence = 0;
    std::optional<std::string> reply;
    std::string router_model;
    DecisionExperienceDraft experience_draft;

    bool operator==(const StoreManagerRouteDecision&) const = default;

    static constexpr std::string_view record_name = "StoreManagerRouteDecision";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using D = StoreManagerRouteDecision;
        return std::tuple{field("route", &D::route),
                          field("ready", &D::ready),
                          field("needsVision", &D::needs_vision),
                          field("needsLocalData", &D::needs_local_data, default_value),
                          field("knowledgeScopes", &D::knowledge_scopes, default_value),
                          field("knowledgeQuery", &D::knowledge_query),
                          field("operationsModule", &D::operations_module),
                          field("webSearchQuery", &D::web_search_query),
                          field("videoUrl", &D::video_url),
                          field("sourceVideoName", &D::source_video_name),
                          field("platform", &D::platform),
                          field("storeCapabilityId", &D::store_capability_id),
                          field("storeAction", &D::store_action),
                          field("selectionSpec", &D::selection_spec),
                          field("categoryConcept", &D::category_concept),
                          field("automationGoal", &D::automation_goal),
                          field("automationScope", &D::automation_scope),
                          field("targetUrl", &D::target_url),
                          field("analysisGoal", &D::analysis_goal),
                          field("officeFormats", &D::office_formats, default_value),
                          field("saveToDesktop", &D::save_to_desktop, default_value),
                          field("documentTitle", &D::document_title),
                          field("deleteTargetKeys", &D::delete_target_keys, default_value),
                          field("needsFileInventory", &D::needs_file_inventory, default_value),
                          field("deleteNoMatches", &D::delete_no_matches, default_value),
                          field("requiresConfirmation", &D::requires_confirmation, default_value),
                          field("confidence", &D::confidence),
                          field("reply", &D::reply),
                          field("routerModel", &D::router_model, default_value),
                          field("experienceDraft", &D::experience_draft, default_value)};
    }
};

namespace store_manager_agent {

// Reads a decision from the JSON text cut out of a model reply. A failure is the reader's message with
// its position: "missing field `route` at line 1 column 12".
std::expected<StoreManagerRouteDecision, std::string> read_decision(std::string_view json_text);

// Compact JSON text, the 30 keys in declared order: the reply to the page.
std::string decision_text(const StoreManagerRouteDecision& decision);
// The same members as a JSON value (sorted keys): the output of the route tool call.
nlohmann::json decision_value(const StoreManagerRouteDecision& decision);

}  // namespace store_manager_agent
}  // namespace nuvra
