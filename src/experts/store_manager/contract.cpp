#include "experts/store_manager/contract.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "experts/routing/router.hpp"
#include "experts/store_manager/catalog.hpp"
#include "experts/store_manager/router.hpp"

namespace nuvra::store_manager_agent {
namespace {

using Route = StoreManagerRoute;
using Scope = StoreManagerAutomationScope;
using Decision = StoreManagerRouteDecision;

constexpr double kClarificationThreshold = 0.65;
constexpr std::string_view kDouStore = "dou_store";
constexpr std::string_view kVerifiedSelectionStatus = "verified_product_selection";

using Check = StoreManagerResult<void>;

void normalize(Decision& d) {
    d.router_model = std::string(kRouterModel);
    d.confidence = std::clamp(d.confidence, 0.0, 1.0);
    for (auto* text : {&d.knowledge_query, &d.web_search_query, &d.video_url, &d.source_video_name, &d.platform,
                       &d.store_capability_id, &d.category_concept, &d.automation_goal, &d.target_url,
                       &d.analysis_goal, &d.document_title, &d.reply})
        *text = routing::clean(*text);
}

Check common_checks(const Decision& d) {
    if (d.ready && d.confidence < kClarificationThreshold)
        return refuse("low-confidence decisions must request clarification");
    if (!d.ready) {
        if (!d.reply) return refuse("an unready decision requires one clarification reply");
        if (d.store_action) return refuse("an unready decision must not contain storeAction");
        if (d.selection_spec) return refuse("an unready decision must not contain selectionSpec");
        if (d.category_concept) return refuse("an unready decision must not contain categoryConcept");
        if (d.operations_module) return refuse("an unready decision must not contain operationsModule");
    }
    if (!d.knowledge_scopes.empty() && !d.knowledge_query) return refuse("knowledgeScopes require knowledgeQuery");
    if (d.knowledge_query && d.knowledge_scopes.empty())
        return refuse("knowledgeQuery requires at least one knowledgeScope");
    return {};
}

bool verified_product_selection(std::string_view local_data_context) {
    auto data = json_record::parse(local_data_context);
    if (!data || !data->is_object()) return false;
    const auto status = data->find("dataStatus");
    return status != data->end() && status->is_string() && status->get_ref<const std::string&>() == kVerifiedSelectionStatus;
}

Check analysis_resource_checks(const Decision& d, std::string_view local_data_context) {
    const bool shape_ok = d.route == Route::BusinessAnalysis &&
                          (!d.ready || (d.operations_module && d.analysis_goal));
    if (!shape_ok) return refuse("analysis resource stage must return an executable business analysis");
    if (d.ready) {
        const bool selection_module = d.operations_module == StoreManagerOperationsModule::ProductSelection;
        if (selection_module != verified_product_selection(local_data_context))
            return refuse("verified product-selection data and operationsModule=product_selection must match");
    }
    return {};
}

Check field_route_checks(const Decision& d) {
    if (d.route != Route::OfficeDocument && (!d.office_formats.empty() || d.document_title))
        return refuse("Office fields require the office_document route");
    if (d.save_to_desktop && d.route != Route::OfficeDocument && d.route != Route::ShortVideoCapture)
        return refuse("saveToDesktop requires office_document or short_video_capture");
    if (d.route != Route::FileDelete && (!d.delete_target_keys.empty() || d.needs_file_inventory || d.delete_no_matches))
        return refuse("delete target fields require the file_delete route");
    if (d.route != Route::ShortVideoCapture && d.video_url) return refuse("videoUrl requires the short_video_capture route");
    if (d.route != Route::VideoReverse && d.source_video_name)
        return refuse("sourceVideoName requires the video_reverse route");
    if (d.route != Route::BrowserAutomation && (d.store_capability_id || d.store_action || d.selection_spec))
        return refuse("storeCapabilityId, storeAction and selectionSpec require the browser_automation route");
    if (d.route != Route::BrowserAutomation && d.category_concept)
        return refuse("categoryConcept requires the browser_automation route");
    if (d.route != Route::BusinessAnalysis && d.operations_module)
        return refuse("operationsModule requires the business_analysis route");
    if (d.route == Route::BusinessAnalysis && d.operations_module)
        return refuse("initial route cannot select an operations module before local data is read");
    if (!d.knowledge_scopes.empty() || d.knowledge_query)
        return refuse("initial route cannot decide analysis knowledge before local data is read");
    return {};
}

bool begins_with_http_scheme(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

bool released_dou_store_capability(std::string_view id) {
    return id == "dou_store:full_snapshot" || id == "dou_store_compass:/shop/chance/category-overview" ||
           id.starts_with("dou_store:/ffa/");
}

Check public_web_checks(const Decision& d) {
    if (!d.target_url || !begins_with_http_scheme(*d.target_url))
        return refuse("public web automation requires an HTTP(S) targetUrl");
    if (d.platform) return refuse("public web automation must not select a store platform");
    if (d.store_capability_id) return refuse("public web automation cannot select a store capability");
    if (d.selection_spec) return refuse("public web automation cannot contain selectionSpec");
    if (d.category_concept) return refuse("public web automation cannot contain categoryConcept");
    if (d.web_search_query) return refuse("public web automation cannot contain webSearchQuery");
    return {};
}

Check store_account_checks(const Decision& d, std::string_view catalog) {
    if (!d.platform || d.target_url || d.web_search_query)
        return refuse("store account automation requires platform and no targetUrl");
    if (*d.platform != kDouStore) {
        if (d.store_capability_id || d.selection_spec || d.category_concept)
            return refuse("storeCapabilityId and selectionSpec are currently available only for Dou Store");
        return {};
    }
    if (!d.store_capability_id) return refuse("Dou Store automation requires storeCapabilityId");
    if (!released_dou_store_capability(*d.store_capability_id))
        return refuse("Dou Store capability ID is outside the released namespace");
    return validate_store_capability_selection(d, catalog);
}

Check browser_automation_checks(const Decision& d, std::string_view catalog) {
    if (!d.automation_goal || !d.automation_scope)
        return refuse("browser automation requires automationScope and automationGoal");
    if (*d.automation_scope == Scope::PublicWeb) return public_web_checks(d);
    return store_account_checks(d, catalog);
}

// The fields a route's executor does not take.
bool any_set(std::initializer_list<bool> flags) {
    return std::any_of(flags.begin(), flags.end(), [](bool set) { return set; });
}

Check ready_route_checks(const Decision& d, std::string_view catalog) {
    const bool scope = d.automation_scope.has_value();
    switch (d.route) {
        case Route::WebSearch:
            if (!d.web_search_query || any_set({d.needs_local_data, bool(d.automation_goal), scope, bool(d.target_url),
                                                bool(d.platform), bool(d.analysis_goal)}))
                return refuse("web search requires only webSearchQuery");
            return {};
        case Route::ShortVideoCapture:
            if (!d.video_url || any_set({d.needs_vision, d.needs_local_data, bool(d.web_search_query), bool(d.platform),
                                         bool(d.automation_goal), scope, bool(d.target_url), bool(d.analysis_goal)}))
                return refuse("short_video_capture requires only videoUrl");
            return {};
        case Route::VideoReverse:
            if (!d.source_video_name ||
                any_set({d.needs_vision, d.needs_local_data, bool(d.web_search_query), bool(d.platform),
                         bool(d.automation_goal), scope, bool(d.target_url), bool(d.analysis_goal)}))
                return refuse("video_reverse requires only sourceVideoName");
            return {};
        case Route::BrowserAutomation: return browser_automation_checks(d, catalog);
        case Route::BusinessAnalysis:
            if (!d.analysis_goal || any_set({scope, bool(d.target_url), bool(d.web_search_query)}))
                return refuse("business analysis requires analysisGoal and no browser or web-search fields");
            return {};
        case Route::OfficeDocument:
            if (d.office_formats.empty() || !d.document_title ||
                any_set({d.needs_local_data, bool(d.web_search_query), bool(d.platform), bool(d.automation_goal), scope,
                         bool(d.target_url), bool(d.analysis_goal)}))
                return refuse("office_document requires only officeFormats and documentTitle");
            return {};
        case Route::FileDelete: {
            const int chosen = int(d.needs_file_inventory) + int(!d.delete_target_keys.empty()) + int(d.delete_no_matches);
            if (chosen != 1 || any_set({d.needs_vision, d.needs_local_data, bool(d.web_search_query), bool(d.platform),
                                        bool(d.automation_goal), scope, bool(d.target_url), bool(d.analysis_goal),
                                        d.requires_confirmation}))
                return refuse("file_delete requires exactly one of inventory, exact resource keys, or no matches");
            return {};
        }
        case Route::Chat:
            if ((!d.reply && !d.needs_vision) || any_set({d.needs_local_data, bool(d.automation_goal), scope,
                                                          bool(d.target_url), bool(d.web_search_query), bool(d.platform),
                                                          bool(d.analysis_goal)}))
                return refuse("chat must contain a direct reply or request vision only");
            return {};
    }
    return {};
}

Check final_check(const Decision& d, bool file_inventory_complete) {
    if (d.delete_no_matches && !file_inventory_complete)
        return refuse("deleteNoMatches requires a complete file inventory");
    return {};
}

// The route tool's output schema, checked here so that a refusal still gets the router's repair call.
Check output_schema_check(const Decision& d) {
    static const nlohmann::json schema = store_manager_route_definition().output_schema;
    if (auto valid = routing::check_output_schema(schema, decision_value(d)); !valid)
        return refuse(valid.error());
    return {};
}

Check contract_checks(const Decision& d, bool analysis_stage, std::string_view local_data, bool inventory_complete) {
    if (auto ok = common_checks(d); !ok) return ok;
    if (analysis_stage) {
        if (auto ok = analysis_resource_checks(d, local_data); !ok) return ok;
    } else {
        if (auto ok = field_route_checks(d); !ok) return ok;
        if (d.ready) {
            if (auto ok = ready_route_checks(d, local_data); !ok) return ok;
        }
    }
    if (auto ok = final_check(d, inventory_complete); !ok) return ok;
    return output_schema_check(d);
}

}  // namespace

StoreManagerResult<StoreManagerRouteDecision> decode_route_decision(std::string_view reply_text,
                                                                    bool analysis_resources_stage,
                                                                    std::string_view local_data_context,
                                                                    bool file_inventory_complete) {
    auto json_text = routing::cut_outer_object(reply_text);
    if (!json_text)
        return std::unexpected(StoreManagerAgentError::invalid_output(std::move(json_text.error())));
    auto decision = read_decision(*json_text);
    if (!decision) return std::unexpected(StoreManagerAgentError::invalid_output(std::move(decision.error())));
    normalize(*decision);
    if (auto ok = contract_checks(*decision, analysis_resources_stage, local_data_context, file_inventory_complete); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::move(*decision);
}

}  // namespace nuvra::store_manager_agent
