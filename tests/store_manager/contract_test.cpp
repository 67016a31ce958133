#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/store_manager/catalog.hpp"
#include "experts/store_manager/contract.hpp"
#include "experts/store_manager/shop_records.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using store_manager_agent::decode_route_decision;

constexpr std::string_view kPrefix = "store manager router returned invalid output: ";

Json chat() { return Json{{"route", "chat"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.9}, {"reply", "好的"}}; }

Json with(Json base, const Json& patch) {
    base.merge_patch(patch);  // a null in the patch removes the key
    return base;
}

struct Context {
    bool analysis = false;
    std::string local_data;
    bool inventory = false;
};

// "(ok)" or the contract's message without the display prefix.
std::string verdict(const Json& decision, const Context& context = {}) {
    auto decoded = decode_route_decision("```json\n" + decision.dump() + "\n```", context.analysis, context.local_data,
                                         context.inventory);
    if (decoded) return "(ok)";
    const std::string text = decoded.error().display();
    EXPECT_EQ(decoded.error().kind(), StoreManagerAgentError::Kind::InvalidOutput);
    return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
}

struct Case {
    const char* name;
    Json decision;
    std::string expected;
    Context context{};
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(verdict(c.decision, c.context), c.expected) << c.name;
}

TEST(StoreManagerContractTest, NormalisesTheDecision) {
    auto decoded = decode_route_decision(
        "答复：" + with(chat(), {{"confidence", 1.4}, {"routerModel", "other"}, {"reply", "  嗨  "}, {"webSearchQuery", "   "}})
                        .dump(),
        false, "", false);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->confidence, 1.0);
    EXPECT_EQ(decoded->router_model, "gemini-3.8-flash");
    EXPECT_EQ(decoded->reply, "嗨");
    EXPECT_FALSE(decoded->web_search_query);

    EXPECT_EQ(decode_route_decision("ok", false, "", false).error().display(),
              "store manager router returned invalid output: JSON object start is missing");
    EXPECT_EQ(verdict(Json{{"route", "chat"}}), "missing field `ready` at line 1 column 16");
}

TEST(StoreManagerContractTest, CommonRulesC) {
    const Json unready = with(chat(), {{"ready", false}, {"confidence", 0.1}, {"reply", "哪个店铺？"}});
    run({
        {"C1 below", with(chat(), {{"confidence", 0.6}}), "low-confidence decisions must request clarification"},
        {"C1 boundary", with(chat(), {{"confidence", 0.65}}), "(ok)"},
        {"C1 clamped negative", with(chat(), {{"confidence", -3}}), "low-confidence decisions must request clarification"},
        {"unready low confidence", unready, "(ok)"},
        {"unready any route", with(unready, {{"route", "file_delete"}}), "(ok)"},
        {"C2", with(unready, {{"reply", nullptr}}), "an unready decision requires one clarification reply"},
        {"C2 blank reply", with(unready, {{"reply", "   "}}), "an unready decision requires one clarification reply"},
        {"C3", with(unready, {{"storeAction", {{"type", "product_publish"}, {"title", "ab"}, {"mainImageAttachmentName", "m"}}}}),
         "an unready decision must not contain storeAction"},
        {"C4", with(unready, {{"selectionSpec", {{"resultLimit", 1}, {"scoreWeights", {{"commissionRate", 1}, {"monthlySales", 0}, {"positiveRate", 0}, {"shopScore", 0}, {"promoterCount", 0}}}}}}),
         "an unready decision must not contain selectionSpec"},
        {"C5", with(unready, {{"categoryConcept", "茶"}}), "an unready decision must not contain categoryConcept"},
        {"C6", with(unready, {{"operationsModule", "growth_planning"}}), "an unready decision must not contain operationsModule"},
        {"C7", with(chat(), {{"knowledgeScopes", {"operations"}}}), "knowledgeScopes require knowledgeQuery"},
        {"C8", with(chat(), {{"knowledgeQuery", "q"}}), "knowledgeQuery requires at least one knowledgeScope"},
        {"C7/C8 pass, R10 refuses", with(chat(), {{"knowledgeQuery", "q"}, {"knowledgeScopes", {"operations"}}}),
         "initial route cannot decide analysis knowledge before local data is read"},
    });
}

TEST(StoreManagerContractTest, AnalysisResourceStageA) {
    const Json analysis{{"route", "business_analysis"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.8},
                        {"operationsModule", "pricing_strategy"}, {"analysisGoal", "定价"},
                        {"knowledgeScopes", {"operations"}}, {"knowledgeQuery", "定价方法"}};
    const Context data{true, R"({"dataStatus":"raw"})"};
    const Context verified{true, R"({"dataStatus":"verified_product_selection","rows":[]})"};
    run({
        {"ready analysis", analysis, "(ok)", data},
        {"same decision in first stage", analysis,
         "initial route cannot select an operations module before local data is read", {}},
        {"clarification", with(analysis, {{"ready", false}, {"operationsModule", nullptr}, {"reply", "哪个品？"}}), "(ok)", data},
        {"A1 not business_analysis", with(analysis, {{"route", "chat"}, {"reply", "x"}}),
         "analysis resource stage must return an executable business analysis", data},
        {"A1 no module", with(analysis, {{"operationsModule", nullptr}}),
         "analysis resource stage must return an executable business analysis", data},
        {"A1 no goal", with(analysis, {{"analysisGoal", " "}}),
         "analysis resource stage must return an executable business analysis", data},
        {"A2 verified selection", with(analysis, {{"operationsModule", "product_selection"}}), "(ok)", verified},
        {"A2 verified other module", analysis, "verified product-selection data and operationsModule=product_selection must match",
         verified},
        {"A2 selection without verified data", with(analysis, {{"operationsModule", "product_selection"}}),
         "verified product-selection data and operationsModule=product_selection must match", Context{true, ""}},
        {"A2 not an object", with(analysis, {{"operationsModule", "product_selection"}}),
         "verified product-selection data and operationsModule=product_selection must match",
         Context{true, R"(["verified_product_selection"])"}},
        {"A stage skips route rules", with(analysis, {{"videoUrl", "https://v"}}), "(ok)", data},
        {"F in analysis stage", with(analysis, {{"deleteNoMatches", true}}), "deleteNoMatches requires a complete file inventory",
         data},
    });
}

TEST(StoreManagerContractTest, FieldRouteRulesR1ToR10) {
    const Json unready = with(chat(), {{"ready", false}, {"reply", "?"}});
    run({
        {"R1 formats", with(chat(), {{"officeFormats", {"docx"}}}), "Office fields require the office_document route"},
        {"R1 title unready", with(unready, {{"documentTitle", "t"}}), "Office fields require the office_document route"},
        {"R2 chat", with(chat(), {{"saveToDesktop", true}}), "saveToDesktop requires office_document or short_video_capture"},
        {"R2 capture", Json{{"route", "short_video_capture"}, {"ready", true}, {"needsVision", false}, {"confidence", 1},
                            {"videoUrl", "https://v.douyin.com/x"}, {"saveToDesktop", true}},
         "(ok)"},
        {"R3 keys", with(chat(), {{"deleteTargetKeys", {"k"}}}), "delete target fields require the file_delete route"},
        {"R3 inventory", with(chat(), {{"needsFileInventory", true}}), "delete target fields require the file_delete route"},
        {"R3 no matches", with(chat(), {{"deleteNoMatches", true}}), "delete target fields require the file_delete route"},
        {"R4", with(chat(), {{"videoUrl", "u"}}), "videoUrl requires the short_video_capture route"},
        {"R5", with(chat(), {{"sourceVideoName", "v.mp4"}}), "sourceVideoName requires the video_reverse route"},
        {"R6", with(chat(), {{"storeCapabilityId", "dou_store:full_snapshot"}}),
         "storeCapabilityId, storeAction and selectionSpec require the browser_automation route"},
        {"R7", with(chat(), {{"categoryConcept", "茶"}}), "categoryConcept requires the browser_automation route"},
        {"R8", with(chat(), {{"operationsModule", "growth_planning"}}), "operationsModule requires the business_analysis route"},
        {"R9", Json{{"route", "business_analysis"}, {"ready", true}, {"needsVision", false}, {"confidence", 1},
                    {"analysisGoal", "g"}, {"operationsModule", "growth_planning"}},
         "initial route cannot select an operations module before local data is read"},
        {"R10 unready", with(unready, {{"knowledgeScopes", {"operations"}}, {"knowledgeQuery", "q"}}),
         "initial route cannot decide analysis knowledge before local data is read"},
        {"unready browser outside namespace",
         with(unready, {{"route", "browser_automation"}, {"platform", "dou_store"}, {"automationScope", "store_account"},
                        {"storeCapabilityId", "taobao:x"}}),
         "(ok)"},
    });
}

TEST(StoreManagerContractTest, ReadyRouteRulesR11) {
    const Json base{{"ready", true}, {"needsVision", false}, {"confidence", 0.9}};
    const auto route = [&](const char* name, const Json& fields) {
        Json d = fields.is_null() ? base : with(base, fields);
        d["route"] = name;
        return d;
    };
    run({
        {"web_search", route("web_search", {{"webSearchQuery", "q"}, {"needsVision", true}}), "(ok)"},
        {"web_search missing", route("web_search", {}), "web search requires only webSearchQuery"},
        {"web_search local data", route("web_search", {{"webSearchQuery", "q"}, {"needsLocalData", true}}),
         "web search requires only webSearchQuery"},
        {"capture", route("short_video_capture", {{"videoUrl", "u"}}), "(ok)"},
        {"capture vision", route("short_video_capture", {{"videoUrl", "u"}, {"needsVision", true}}),
         "short_video_capture requires only videoUrl"},
        {"reverse", route("video_reverse", {{"sourceVideoName", "a.mp4"}}), "(ok)"},
        {"reverse platform", route("video_reverse", {{"sourceVideoName", "a.mp4"}, {"platform", "jd"}}),
         "video_reverse requires only sourceVideoName"},
        {"analysis", route("business_analysis", {{"analysisGoal", "g"}, {"needsLocalData", true}}), "(ok)"},
        {"analysis url", route("business_analysis", {{"analysisGoal", "g"}, {"targetUrl", "https://x"}}),
         "business analysis requires analysisGoal and no browser or web-search fields"},
        {"office", route("office_document", {{"officeFormats", {"docx", "xlsx"}}, {"documentTitle", "报告"}}), "(ok)"},
        {"office no title", route("office_document", {{"officeFormats", {"docx"}}}),
         "office_document requires only officeFormats and documentTitle"},
        {"delete keys", route("file_delete", {{"deleteTargetKeys", {"a", "b"}}}), "(ok)"},
        {"delete two", route("file_delete", {{"needsFileInventory", true}, {"deleteNoMatches", true}}),
         "file_delete requires exactly one of inventory, exact resource keys, or no matches"},
        {"delete confirmation", route("file_delete", {{"needsFileInventory", true}, {"requiresConfirmation", true}}),
         "file_delete requires exactly one of inventory, exact resource keys, or no matches"},
        {"delete none", route("file_delete", {}),
         "file_delete requires exactly one of inventory, exact resource keys, or no matches"},
        {"F no matches", route("file_delete", {{"deleteNoMatches", true}}), "deleteNoMatches requires a complete file inventory"},
        {"F no matches complete", route("file_delete", {{"deleteNoMatches", true}}), "(ok)", Context{false, "", true}},
        {"chat vision", route("chat", {{"needsVision", true}}), "(ok)"},
        {"chat empty", route("chat", {}), "chat must contain a direct reply or request vision only"},
        {"chat platform", route("chat", {{"reply", "r"}, {"platform", "jd"}}),
         "chat must contain a direct reply or request vision only"},
    });
}

TEST(StoreManagerContractTest, BrowserAutomationScopes) {
    const Json web{{"route", "browser_automation"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.9},
                   {"automationGoal", "打开页面"}, {"automationScope", "public_web"}, {"targetUrl", "https://example.com"}};
    const Json store = with(web, {{"automationScope", "store_account"}, {"targetUrl", nullptr}, {"platform", "dou_store"},
                                  {"storeCapabilityId", "dou_store:full_snapshot"}});
    run({
        {"no goal", with(web, {{"automationGoal", nullptr}}), "browser automation requires automationScope and automationGoal"},
        {"no scope", with(web, {{"automationScope", nullptr}}), "browser automation requires automationScope and automationGoal"},
        {"public web", web, "(ok)"},
        {"http", with(web, {{"targetUrl", "http://a"}}), "(ok)"},
        {"capital scheme", with(web, {{"targetUrl", "HTTPS://example.com"}}), "public web automation requires an HTTP(S) targetUrl"},
        {"no url", with(web, {{"targetUrl", nullptr}}), "public web automation requires an HTTP(S) targetUrl"},
        {"web platform", with(web, {{"platform", "jd"}}), "public web automation must not select a store platform"},
        {"web capability", with(web, {{"storeCapabilityId", "x"}}), "public web automation cannot select a store capability"},
        {"web concept", with(web, {{"categoryConcept", "茶"}}), "public web automation cannot contain categoryConcept"},
        {"web search", with(web, {{"webSearchQuery", "q"}}), "public web automation cannot contain webSearchQuery"},
        {"snapshot", store, "(ok)"},
        {"store no platform", with(store, {{"platform", nullptr}}), "store account automation requires platform and no targetUrl"},
        {"store url", with(store, {{"targetUrl", "https://x"}}), "store account automation requires platform and no targetUrl"},
        {"taobao plain", with(store, {{"platform", "taobao"}, {"storeCapabilityId", nullptr}}), "(ok)"},
        {"taobao capability", with(store, {{"platform", "taobao"}}),
         "storeCapabilityId and selectionSpec are currently available only for Dou Store"},
        {"dou no capability", with(store, {{"storeCapabilityId", nullptr}}), "Dou Store automation requires storeCapabilityId"},
        {"outside namespace", with(store, {{"storeCapabilityId", "dou_store:/other/"}}),
         "Dou Store capability ID is outside the released namespace"},
        {"namespace root not in catalog", with(store, {{"storeCapabilityId", "dou_store:/ffa/"}}),
         "storeCapabilityId was not found in the current local capability catalog"},
        {"namespace root in catalog", with(store, {{"storeCapabilityId", "dou_store:/ffa/"}}), "(ok)",
         Context{false, R"([{"capabilityId":"dou_store:/ffa/","riskTier":"automatic_read"}])"}},
        {"snapshot confirmation", with(store, {{"requiresConfirmation", true}}),
         "the released Dou Store snapshot is read-only and cannot require confirmation"},
    });
}

// The mend: a decision that meets the contract but not the route tool's output schema is refused while
// the router can still repair it.
TEST(StoreManagerContractTest, OutputSchemaIsCheckedInsideDecoding) {
    const Json duplicated{{"route", "file_delete"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.9},
                          {"deleteTargetKeys", {"k1", "k1"}}};
    const std::string message = verdict(duplicated);
    EXPECT_TRUE(message.starts_with("tool output is invalid: 字段 /deleteTargetKeys 不符合协议")) << message;
    EXPECT_EQ(verdict(with(duplicated, {{"deleteTargetKeys", {"k1", "k2"}}})), "(ok)");
    EXPECT_TRUE(verdict(Json{{"route", "browser_automation"}, {"ready", true}, {"needsVision", false}, {"confidence", 1},
                             {"automationGoal", "g"}, {"automationScope", "store_account"}, {"platform", "amazon"}})
                    .starts_with("tool output is invalid: "));
}

// ------------------------------------------------------------------------------------------ catalog

TEST(StoreCapabilityCatalogTest, SearchOrder) {
    using store_manager_agent::store_capability_metadata;
    const std::string catalog = R"({"z":[{"capabilityId":"c","riskTier":"from_z"}],
        "a":{"nested":[[{"capabilityId":"c"}],{"capabilityId":"c","riskTier":"from_a","readAdapter":5,"writeAdapter":"store_coupon"}]}})";
    const auto found = store_capability_metadata(catalog, "c");
    ASSERT_TRUE(found);  // "a" sorts before "z"; the entry without a tier is skipped
    EXPECT_EQ(*found, (StoreCapabilityMetadata{"from_a", "store_coupon", std::nullopt}));
    // An entry with the id but no tier is not searched inside.
    EXPECT_FALSE(store_capability_metadata(R"({"capabilityId":"c","inner":{"capabilityId":"c","riskTier":"t"}})", "c"));
    EXPECT_FALSE(store_capability_metadata("not json", "c"));
    EXPECT_FALSE(store_capability_metadata("", "c"));
    EXPECT_FALSE(store_capability_metadata(R"([{"capabilityId":"C","riskTier":"t"}])", "c"));
}

StoreManagerRouteDecision dou_store_decision(std::string id) {
    StoreManagerRouteDecision d;
    d.route = StoreManagerRoute::BrowserAutomation;
    d.ready = true;
    d.confidence = 1;
    d.platform = "dou_store";
    d.automation_scope = StoreManagerAutomationScope::StoreAccount;
    d.automation_goal = "g";
    d.store_capability_id = std::move(id);
    return d;
}

StoreManagerSelectionSpec selection_spec() {
    StoreManagerSelectionSpec spec;
    spec.result_limit = 10;
    spec.score_weights = {0.25, 0.25, 0.2, 0.15, 0.15};
    return spec;
}

StoreManagerDouStoreAction coupon(double threshold = 100, double reduction = 10) {
    return {DouStoreWriteAction::StoreCoupon{"满减", "2026/12/01 00:00:00", "2026/12/02 00:00:00", threshold, reduction, std::nullopt}};
}

TEST(StoreCapabilityCatalogTest, CapabilityCheck) {
    const std::string catalog = R"([
        {"capabilityId":"dou_store:/ffa/read","riskTier":"automatic_read"},
        {"capabilityId":"dou_store:/ffa/odd","riskTier":"unknown_tier","writeAdapter":"store_coupon"},
        {"capabilityId":"dou_store:/ffa/market","riskTier":"automatic_read","readAdapter":"industry_market"},
        {"capabilityId":"dou_store:/ffa/distribution-selected/","riskTier":"automatic_read","readAdapter":"product_selection"},
        {"capabilityId":"dou_store:/ffa/other-selection","riskTier":"automatic_read","readAdapter":"product_selection"},
        {"capabilityId":"dou_store:/ffa/coupon","riskTier":"strong_confirmation","writeAdapter":"store_coupon"},
        {"capabilityId":"dou_store:/ffa/nowrite","riskTier":"strong_confirmation"}])";
    using store_manager_agent::validate_store_capability_selection;
    const auto check = [&](const StoreManagerRouteDecision& d) {
        auto ok = validate_store_capability_selection(d, catalog);
        return ok ? std::string("(ok)") : ok.error().message();
    };
    struct Case {
        const char* name;
        void (*change)(StoreManagerRouteDecision&);
        std::string expected;
    };
    std::string concept120;
    for (int i = 0; i < 120; ++i) concept120 += "茶";
    static std::string concept_text;
    concept_text = concept120;
    const std::vector<Case> cases{
        {"read", [](StoreManagerRouteDecision&) {}, "(ok)"},
        {"no id", [](StoreManagerRouteDecision& d) { d.store_capability_id.reset(); }, "Dou Store automation requires storeCapabilityId"},
        {"unknown id", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/missing"; },
         "storeCapabilityId was not found in the current local capability catalog"},
        {"read with confirmation", [](StoreManagerRouteDecision& d) { d.requires_confirmation = true; },
         "requiresConfirmation requires a released storeAction"},
        {"read unknown tier", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/odd"; },
         "capability catalog contains an unsupported risk tier"},
        {"market 120", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/market"; d.category_concept = concept_text; }, "(ok)"},
        {"market 121", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/market"; d.category_concept = concept_text + "叶"; },
         "industry-market capability requires only categoryConcept and remains read-only"},
        {"market blank", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/market"; d.category_concept = "  "; },
         "industry-market capability requires only categoryConcept and remains read-only"},
        {"market with action", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/market"; d.category_concept = "茶"; d.store_action = coupon(); d.requires_confirmation = true; },
         "industry-market capability requires only categoryConcept and remains read-only"},
        {"concept elsewhere", [](StoreManagerRouteDecision& d) { d.category_concept = "茶"; },
         "categoryConcept is accepted only by the industry-market capability"},
        {"selection", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/distribution-selected/"; d.selection_spec = selection_spec(); }, "(ok)"},
        {"selection other id", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/other-selection"; d.selection_spec = selection_spec(); },
         "selectionSpec requires the released read-only Dou Store product-selection adapter"},
        {"selection invalid spec", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/distribution-selected/"; d.selection_spec = selection_spec(); d.selection_spec->result_limit = 51; },
         "selectionSpec contains invalid filters or score weights"},
        {"selection without spec", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/distribution-selected/"; },
         "the Dou Store product-selection capability requires selectionSpec"},
        {"write", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/coupon"; d.store_action = coupon(); d.requires_confirmation = true; }, "(ok)"},
        {"write unknown tier passes", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/odd"; d.store_action = coupon(); d.requires_confirmation = true; }, "(ok)"},
        {"write unconfirmed and mismatched", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/nowrite"; d.store_action = coupon(); },
         "released Dou Store writes require confirmation"},
        {"write without adapter", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/nowrite"; d.store_action = coupon(); d.requires_confirmation = true; },
         "storeAction does not match the capability write adapter"},
        {"write bad amounts", [](StoreManagerRouteDecision& d) { d.store_capability_id = "dou_store:/ffa/coupon"; d.store_action = coupon(100, 100); d.requires_confirmation = true; },
         "storeAction contains invalid or incomplete business parameters"},
    };
    for (const Case& c : cases) {
        StoreManagerRouteDecision d = dou_store_decision("dou_store:/ffa/read");
        c.change(d);
        EXPECT_EQ(check(d), c.expected) << c.name;
    }
    StoreManagerRouteDecision snapshot = dou_store_decision("dou_store:full_snapshot");
    EXPECT_TRUE(validate_store_capability_selection(snapshot, ""));
    snapshot.selection_spec = selection_spec();
    EXPECT_EQ(validate_store_capability_selection(snapshot, "").error().message(),
              "the released Dou Store snapshot is read-only and cannot require confirmation");
}

// ------------------------------------------------------------------------------------------ business rules

std::string chars(std::size_t count, std::string_view one = "a") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += one;
    return out;
}

TEST(DouStoreBusinessRulesTest, ActionBounds) {
    using store_manager_agent::validate_store_action;
    using Publish = DouStoreWriteAction::ProductPublish;
    using Coupon = DouStoreWriteAction::StoreCoupon;
    using Discount = DouStoreWriteAction::ProductDiscount;
    const Discount discount{"直降", "s", "e", "0012", 0.01};
    struct Case {
        const char* name;
        StoreManagerDouStoreAction action;
        bool ok;
    };
    const std::vector<Case> cases{
        {"title 1 char", {Publish{"a", "m", {}}}, false},
        {"title blank + letter", {Publish{" a", "m", {}}}, true},
        {"title 60 trimmed", {Publish{"  " + chars(60, "品") + " ", "m", {}}}, true},
        {"title 61", {Publish{chars(61), "m", {}}}, false},
        {"main image blank", {Publish{"ab", " ", {}}}, false},
        {"4 images", {Publish{"ab", "m", {"1", "2", "3", "4"}}}, true},
        {"5 images", {Publish{"ab", "m", {"1", "2", "3", "4", "5"}}}, false},
        {"image 256", {Publish{"ab", "m", {chars(256)}}}, false},
        {"coupon name 25", {Coupon{" " + chars(25, "券") + " ", "s", "e", 100, 99.99, std::nullopt}}, true},
        {"coupon name 26", {Coupon{chars(26), "s", "e", 100, 10, std::nullopt}}, false},
        {"coupon start word", {Coupon{"a", "whenever", "e", 100, 10, std::nullopt}}, true},
        {"coupon start 41", {Coupon{"a", chars(41), "e", 100, 10, std::nullopt}}, false},
        {"threshold = reduction", {Coupon{"a", "s", "e", 100, 100, std::nullopt}}, false},
        {"reduction 0", {Coupon{"a", "s", "e", 100, 0, std::nullopt}}, false},
        {"threshold inf", {Coupon{"a", "s", "e", std::numeric_limits<double>::infinity(), 1, std::nullopt}}, false},
        {"quantity 0", {Coupon{"a", "s", "e", 100, 1, 0}}, false},
        {"quantity max", {Coupon{"a", "s", "e", 100, 1, 10'000'000}}, true},
        {"quantity over", {Coupon{"a", "s", "e", 100, 1, 10'000'001}}, false},
        {"discount", {discount}, true},
        {"discount price 0", {Discount{"直降", "s", "e", "1", 0}}, false},
        {"id leading blank", {Discount{"直降", "s", "e", " 1", 1}}, false},
        {"id letter", {Discount{"直降", "s", "e", "12a", 1}}, false},
        {"id empty", {Discount{"直降", "s", "e", "", 1}}, false},
        {"id 64", {Discount{"直降", "s", "e", chars(64, "9"), 1}}, true},
        {"id 65", {Discount{"直降", "s", "e", chars(65, "9"), 1}}, false},
        {"discount name blank", {Discount{"\u3000", "s", "e", "1", 1}}, false},
    };
    for (const Case& c : cases) {
        auto verdict = validate_store_action(c.action);
        EXPECT_EQ(bool(verdict), c.ok) << c.name;
        if (!verdict) {
            EXPECT_EQ(verdict.error().display(),
                      "store manager router returned invalid output: storeAction contains invalid or incomplete business parameters");
        }
    }
}

TEST(DouStoreBusinessRulesTest, SelectionSpecBounds) {
    using store_manager_agent::validate_selection_spec;
    struct Case {
        const char* name;
        void (*change)(StoreManagerSelectionSpec&);
        bool ok;
    };
    const std::vector<Case> cases{
        {"template", [](StoreManagerSelectionSpec&) {}, true},
        {"0.2 x5", [](StoreManagerSelectionSpec& s) { s.score_weights = {0.2, 0.2, 0.2, 0.2, 0.2}; }, true},
        {"sum 1.1", [](StoreManagerSelectionSpec& s) { s.score_weights = {0.5, 0.5, 0.1, 0, 0}; }, false},
        {"weight 1.2", [](StoreManagerSelectionSpec& s) { s.score_weights = {1.2, -0.2, 0, 0, 0}; }, false},
        {"weight -0.1", [](StoreManagerSelectionSpec& s) { s.score_weights = {1.1, -0.1, 0, 0, 0}; }, false},
        {"negative zero", [](StoreManagerSelectionSpec& s) { s.score_weights = {1, -0.0, 0, 0, 0}; s.min_price_yuan = -0.0; }, true},
        {"limit 0", [](StoreManagerSelectionSpec& s) { s.result_limit = 0; }, false},
        {"limit 1", [](StoreManagerSelectionSpec& s) { s.result_limit = 1; }, true},
        {"limit 50", [](StoreManagerSelectionSpec& s) { s.result_limit = 50; }, true},
        {"limit 51", [](StoreManagerSelectionSpec& s) { s.result_limit = 51; }, false},
        {"min > max", [](StoreManagerSelectionSpec& s) { s.min_price_yuan = 200; s.max_price_yuan = 100; }, false},
        {"min = max", [](StoreManagerSelectionSpec& s) { s.min_price_yuan = 100; s.max_price_yuan = 100; }, true},
        {"max 1e6", [](StoreManagerSelectionSpec& s) { s.max_price_yuan = 1'000'000; }, true},
        {"max over", [](StoreManagerSelectionSpec& s) { s.max_price_yuan = 1'000'000.01; }, false},
        {"query blank", [](StoreManagerSelectionSpec& s) { s.category_query = "  "; }, false},
        {"query 80", [](StoreManagerSelectionSpec& s) { s.category_query = " " + chars(80, "茶") + " "; }, true},
        {"query 81", [](StoreManagerSelectionSpec& s) { s.category_query = chars(81); }, false},
        {"shop score 5", [](StoreManagerSelectionSpec& s) { s.min_shop_score = 5; }, true},
        {"shop score 5.1", [](StoreManagerSelectionSpec& s) { s.min_shop_score = 5.1; }, false},
        {"commission -1", [](StoreManagerSelectionSpec& s) { s.min_commission_rate = -1; }, false},
        {"sales 10.5", [](StoreManagerSelectionSpec& s) { s.min_monthly_sales = 10.5; }, true},
        {"promoters 2e9", [](StoreManagerSelectionSpec& s) { s.min_promoter_count = 2e9; }, false},
        {"positive NaN", [](StoreManagerSelectionSpec& s) { s.min_positive_rate = std::nan(""); }, false},
    };
    for (const Case& c : cases) {
        StoreManagerSelectionSpec spec = selection_spec();
        c.change(spec);
        auto verdict = validate_selection_spec(spec);
        EXPECT_EQ(bool(verdict), c.ok) << c.name;
        if (!verdict) {
            EXPECT_EQ(verdict.error().message(), "selectionSpec contains invalid filters or score weights");
        }
    }
}

}  // namespace
}  // namespace nuvra
