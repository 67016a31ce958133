#include "experts/store_manager/router.hpp"

#include "experts/routing/route_tool.hpp"

namespace nuvra::store_manager_agent {
namespace {

using Json = nlohmann::json;

// A property given as null is one every route tool words the same way (experts/routing/route_tool.hpp).

Json nullable(std::string_view type) { return Json::array({type, "null"}); }

Json object_schema(Json properties, std::initializer_list<std::string_view> required) {
    Json names = Json::array();
    for (std::string_view name : required) names.push_back(name);
    return Json{{"type", "object"},
                {"additionalProperties", false},
                {"required", std::move(names)},
                {"properties", std::move(properties)}};
}

Json string_schema(int min_length, int max_length) {
    return Json{{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

Json nullable_string() { return Json{{"type", nullable("string")}}; }

Json nullable_string(int max_length) { return Json{{"type", nullable("string")}, {"maxLength", max_length}}; }

Json nullable_enum(std::initializer_list<std::string_view> values) {
    Json members = Json::array();
    for (std::string_view value : values) members.push_back(value);
    members.push_back(nullptr);
    return Json{{"type", nullable("string")}, {"enum", std::move(members)}};
}

Json unique_array(Json items) { return Json{{"type", "array"}, {"uniqueItems", true}, {"items", std::move(items)}}; }

Json positive_number() { return Json{{"type", "number"}, {"exclusiveMinimum", 0}}; }

Json number_in(int minimum, int maximum) { return Json{{"type", "number"}, {"minimum", minimum}, {"maximum", maximum}}; }

Json nullable_number(int minimum, std::optional<int> maximum) {
    Json schema{{"type", nullable("number")}, {"minimum", minimum}};
    if (maximum) schema["maximum"] = *maximum;
    return schema;
}

Json attachment_schema() {
    return object_schema(Json{{"name", nullptr},
                              {"kind", nullptr},
                              {"mimeType", nullptr},
                              {"scope", nullptr},
                              {"sizeBytes", nullptr},
                              {"resourceKey", nullptr}},
                         {"name", "kind", "mimeType", "scope"});
}

Json input_schema() {
    return object_schema(
        Json{{"prompt", string_schema(1, 4000)},
             {"stage", Json{{"enum", {"route", "analysis_resources"}}}},
             {"localDataContext", nullable_string()},
             {"history", Json{{"type", "array"}, {"items", Json::object()}}},
             {"memoryContext", nullable_string(12000)},
             {"attachments", Json{{"type", "array"}, {"maxItems", 1000}, {"items", attachment_schema()}}},
             {"fileInventoryComplete", Json{{"type", "boolean"}}}},
        {"prompt", "stage", "localDataContext", "history", "memoryContext", "attachments", "fileInventoryComplete"});
}

Json activity_properties(std::string_view type) {
    return Json{{"type", Json{{"const", type}}},
                {"activityName", string_schema(1, 25)},
                {"startAt", string_schema(1, 40)},
                {"endAt", string_schema(1, 40)}};
}

Json store_action_schema() {
    Json publish = object_schema(
        Json{{"type", Json{{"const", "product_publish"}}},
             {"title", string_schema(2, 60)},
             {"mainImageAttachmentName", string_schema(1, 255)},
             {"auxiliaryImageAttachmentNames",
              Json{{"type", "array"}, {"uniqueItems", true}, {"maxItems", 4}, {"items", string_schema(1, 255)}}}},
        {"type", "title", "mainImageAttachmentName", "auxiliaryImageAttachmentNames"});

    Json coupon_properties = activity_properties("store_coupon");
    coupon_properties["thresholdYuan"] = positive_number();
    coupon_properties["reductionYuan"] = positive_number();
    coupon_properties["issueQuantity"] = Json{{"type", nullable("integer")}, {"minimum", 1}, {"maximum", 10000000}};
    Json coupon = object_schema(std::move(coupon_properties), {"type", "activityName", "startAt", "endAt",
                                                               "thresholdYuan", "reductionYuan", "issueQuantity"});

    Json discount_properties = activity_properties("product_discount");
    discount_properties["productId"] = Json{{"type", "string"}, {"pattern", "^[0-9]{1,64}$"}};
    discount_properties["discountPriceYuan"] = positive_number();
    Json discount = object_schema(std::move(discount_properties),
                                  {"type", "activityName", "startAt", "endAt", "productId", "discountPriceYuan"});

    return Json{{"oneOf", Json::array({Json{{"type", "null"}}, std::move(publish), std::move(coupon), std::move(discount)})}};
}

Json selection_spec_schema() {
    Json weights = object_schema(Json{{"commissionRate", number_in(0, 1)},
                                      {"monthlySales", number_in(0, 1)},
                                      {"positiveRate", number_in(0, 1)},
                                      {"shopScore", number_in(0, 1)},
                                      {"promoterCount", number_in(0, 1)}},
                                 {"commissionRate", "monthlySales", "positiveRate", "shopScore", "promoterCount"});
    Json spec = object_schema(
        Json{{"categoryQuery", nullable_string(80)},
             {"minPriceYuan", nullable_number(0, 1000000)},
             {"maxPriceYuan", nullable_number(0, 1000000)},
             {"minCommissionRate", nullable_number(0, 100)},
             {"minMonthlySales", nullable_number(0, std::nullopt)},
             {"minPositiveRate", nullable_number(0, 100)},
             {"minShopScore", nullable_number(0, 5)},
             {"minPromoterCount", nullable_number(0, std::nullopt)},
             {"resultLimit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}},
             {"scoreWeights", std::move(weights)}},
        {"categoryQuery", "minPriceYuan", "maxPriceYuan", "minCommissionRate", "minMonthlySales", "minPositiveRate",
         "minShopScore", "minPromoterCount", "resultLimit", "scoreWeights"});
    return Json{{"oneOf", Json::array({Json{{"type", "null"}}, std::move(spec)})}};
}

Json output_schema() {
    return object_schema(
        Json{{"route", Json{{"enum", {"web_search", "short_video_capture", "video_reverse", "browser_automation",
                                      "business_analysis", "office_document", "file_delete", "chat"}}}},
             {"ready", Json{{"type", "boolean"}}},
             {"needsVision", Json{{"type", "boolean"}}},
             {"needsLocalData", Json{{"type", "boolean"}}},
             {"knowledgeScopes", unique_array(Json{{"enum", {"platform_rules", "operations"}}})},
             {"knowledgeQuery", nullable_string()},
             {"operationsModule", nullable_enum({"business_diagnosis", "growth_planning", "pricing_strategy",
                                                 "campaign_planning", "competitor_analysis", "operations_review",
                                                 "product_selection"})},
             {"webSearchQuery", nullable_string()},
             {"videoUrl", nullable_string()},
             {"sourceVideoName", nullable_string(255)},
             {"platform", nullable_enum({"dou_store", "taobao", "jd", "xiaohongshu"})},
             {"storeCapabilityId", nullable_string(160)},
             {"storeAction", store_action_schema()},
             {"selectionSpec", selection_spec_schema()},
             {"categoryConcept", nullable_string(120)},
             {"automationGoal", nullable_string()},
             {"automationScope", nullable_enum({"public_web", "store_account"})},
             {"targetUrl", nullable_string()},
             {"analysisGoal", nullable_string()},
             {"officeFormats", nullptr},
             {"saveToDesktop", nullptr},
             {"documentTitle", nullptr},
             {"deleteTargetKeys", nullptr},
             {"needsFileInventory", nullptr},
             {"deleteNoMatches", nullptr},
             {"requiresConfirmation", Json{{"type", "boolean"}}},
             {"confidence", nullptr},
             {"reply", nullptr},
             {"routerModel", nullptr},
             {"experienceDraft", nullptr}},
        {"route",           "ready",         "needsVision",       "needsLocalData",  "knowledgeScopes",
         "knowledgeQuery",  "operationsModule", "webSearchQuery", "videoUrl",        "sourceVideoName",
         "platform",        "storeCapabilityId", "storeAction",   "selectionSpec",   "categoryConcept",
         "automationGoal",  "automationScope", "targetUrl",       "analysisGoal",    "officeFormats",
         "saveToDesktop",   "documentTitle", "deleteTargetKeys",  "needsFileInventory", "deleteNoMatches",
         "requiresConfirmation", "confidence", "reply",           "routerModel",     "experienceDraft"});
}

}  // namespace

ToolDefinition store_manager_route_definition() {
    return routing::route_tool_definition(
        {.id = kRouteToolId,
         .name = "店长专家语义路由",
         .module = "nuvra-store-manager-agent",
         .version = kRouteToolVersion,
         .description = "语义识别Nuvra搜索、浏览器自动化、经营数据分析和普通聊天，并规划分析知识来源"},
        input_schema(), output_schema());
}

}  // namespace nuvra::store_manager_agent
