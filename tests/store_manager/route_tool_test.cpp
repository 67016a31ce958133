#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experience/experience.hpp"
#include "experts/store_manager/decision.hpp"
#include "experts/store_manager/route_request.hpp"
#include "experts/store_manager/router.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

std::string chars(std::size_t count, std::string_view one = "a") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += one;
    return out;
}

class RouteToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto definition = store_manager_agent::store_manager_route_definition();
        input_schema = definition.input_schema;
        output_schema = definition.output_schema;
    }

    bool input_ok(const Json& input) { return bool(tool_registry::validate_json(input_schema, input)); }
    bool output_ok(const Json& output) { return bool(tool_registry::validate_json(output_schema, output)); }

    static Json request() {
        StoreManagerRouteRequest r;
        r.prompt = "看看店铺";
        return json_record::to_value(r);
    }

    static Json attachment(const Json& patch = Json::object()) {
        Json a{{"name", "a.png"}, {"kind", "image"}, {"mimeType", nullptr}, {"scope", "current"}};
        a.merge_patch(patch);
        return a;
    }

    static Json decision(const Json& patch = Json::object()) {
        StoreManagerRouteDecision d;
        d.ready = true;
        d.confidence = 0.9;
        d.reply = "好";
        d.router_model = "gemini-3.8-flash";
        Json value = store_manager_agent::decision_value(d);
        for (const auto& [key, v] : patch.items()) value[key] = v;
        return value;
    }

    Json input_schema;
    Json output_schema;
};

TEST_F(RouteToolTest, DefinitionRegisters) {
    const auto d = store_manager_agent::store_manager_route_definition();
    EXPECT_EQ(d.id, "nuvra.store_manager_route");
    EXPECT_EQ(d.name, "店长专家语义路由");
    EXPECT_EQ(d.module, "nuvra-store-manager-agent");
    EXPECT_EQ(d.description, "语义识别Nuvra搜索、浏览器自动化、经营数据分析和普通聊天，并规划分析知识来源");
    EXPECT_EQ(d.permissions, std::vector<std::string>{"cloud.nuvra"});
    EXPECT_EQ(d.execution.timeout_ms, 1'200'000u);
    EXPECT_EQ(d.execution.max_concurrency, 4u);
    EXPECT_EQ(d.execution.idempotency, 3);
    EXPECT_EQ(d.side_effect_level, 3);
    EXPECT_EQ(d.output_schema["properties"]["experienceDraft"], experience::draft_schema());
    EXPECT_EQ(d.output_schema["required"].size(), 30u);
    EXPECT_EQ(d.output_schema["required"][29], "experienceDraft");
    EXPECT_EQ(d.input_schema["required"],
              Json::parse(R"(["prompt","stage","localDataContext","history","memoryContext","attachments","fileInventoryComplete"])"));
    // Every numeric limit is an integer, never a float.
    const std::string dumped = d.output_schema.dump() + d.input_schema.dump();
    EXPECT_EQ(dumped.find(".0"), std::string::npos);
    ToolRegistry registry;
    auto registered = registry.register_tool(d);
    EXPECT_TRUE(registered) << registered.error().display();
}

TEST_F(RouteToolTest, InputSchema) {
    struct Case {
        const char* name;
        Json input;
        bool ok;
    };
    const auto patched = [](Json base, const char* key, Json value) {
        base[key] = std::move(value);
        return base;
    };
    Json missing_memory = request();
    missing_memory.erase("memoryContext");
    std::vector<Json> thousand(1000, attachment());
    const Json without_optional = Json{{"name", "a"}, {"kind", "file"}, {"mimeType", "text/plain"}, {"scope", "cloud"}};
    const std::vector<Case> cases{
        {"written request", request(), true},
        {"missing memoryContext", missing_memory, false},
        {"extra key", patched(request(), "extra", 1), false},
        {"blank prompt", patched(request(), "prompt", "   "), true},
        {"empty prompt", patched(request(), "prompt", ""), false},
        {"prompt 4000", patched(request(), "prompt", chars(4000, "字")), true},
        {"prompt 4001", patched(request(), "prompt", " " + chars(4000)), false},
        {"stage", patched(request(), "stage", "Route"), false},
        {"memory 12000", patched(request(), "memoryContext", chars(12000)), true},
        {"memory 12001", patched(request(), "memoryContext", chars(12001)), false},
        {"history anything", patched(request(), "history", Json::array({1, "x", nullptr, Json::object()})), true},
        {"1000 attachments", patched(request(), "attachments", thousand), true},
        {"1001 attachments", patched(request(), "attachments", [&] { auto v = thousand; v.push_back(attachment()); return v; }()), false},
        {"kind pdf", patched(request(), "attachments", Json::array({attachment({{"kind", "pdf"}})})), false},
        {"scope", patched(request(), "attachments", Json::array({attachment({{"scope", "web"}})})), false},
        {"name 256", patched(request(), "attachments", Json::array({attachment({{"name", chars(256)}})})), false},
        {"size 0", patched(request(), "attachments", Json::array({attachment({{"sizeBytes", 0}})})), true},
        {"size null", patched(request(), "attachments", Json::array({attachment({{"sizeBytes", nullptr}})})), true},
        {"no size, no key", patched(request(), "attachments", Json::array({without_optional})), true},
        {"key 101", patched(request(), "attachments", Json::array({attachment({{"resourceKey", chars(101)}})})), false},
        {"attachment extra", patched(request(), "attachments", Json::array({attachment({{"path", "/x"}})})), false},
    };
    for (const Case& c : cases) EXPECT_EQ(input_ok(c.input), c.ok) << c.name;
}

TEST_F(RouteToolTest, OutputSchema) {
    const Json weights{{"commissionRate", 0.5}, {"monthlySales", 0.5}, {"positiveRate", 0.5}, {"shopScore", 0.5}, {"promoterCount", 0.5}};
    const auto spec = [&](const Json& patch) {
        Json s{{"categoryQuery", nullptr}, {"minPriceYuan", nullptr}, {"maxPriceYuan", nullptr},
               {"minCommissionRate", nullptr}, {"minMonthlySales", nullptr}, {"minPositiveRate", nullptr},
               {"minShopScore", nullptr}, {"minPromoterCount", nullptr}, {"resultLimit", 10}, {"scoreWeights", weights}};
        for (const auto& [key, v] : patch.items()) s[key] = v;
        return s;
    };
    const auto publish = [](const Json& names) {
        return Json{{"type", "product_publish"}, {"title", "新品"}, {"mainImageAttachmentName", "m.png"},
                    {"auxiliaryImageAttachmentNames", names}};
    };
    const auto coupon = [](const Json& patch) {
        Json c{{"type", "store_coupon"}, {"activityName", "a"}, {"startAt", "s"}, {"endAt", "e"},
               {"thresholdYuan", 100}, {"reductionYuan", 200}, {"issueQuantity", nullptr}};
        for (const auto& [key, v] : patch.items()) c[key] = v;
        return c;
    };
    const Json discount{{"type", "product_discount"}, {"activityName", "a"}, {"startAt", "s"}, {"endAt", "e"},
                        {"productId", "0012"}, {"discountPriceYuan", 9.9}};
    Json no_draft = decision();
    no_draft.erase("experienceDraft");
    struct Case {
        const char* name;
        Json output;
        bool ok;
    };
    const std::vector<Case> cases{
        {"written decision", decision(), true},
        {"missing experienceDraft", no_draft, false},
        {"draft object", decision({{"experienceDraft", Json::parse(experience::draft_json(
                                                         ExperienceDraft{"s", "p", "g", {"m"}, "a", std::nullopt, "i", std::nullopt, {"k"}}))}}),
         true},
        {"draft without scenario", decision({{"experienceDraft", Json{{"problemSummary", "p"}}}}), false},
        {"chat with storeAction", decision({{"storeAction", discount}}), true},
        {"confidence 1.2", decision({{"confidence", 1.2}}), false},
        {"confidence 0.5", decision({{"confidence", 0.5}}), true},
        {"platform amazon", decision({{"platform", "amazon"}}), false},
        {"platform jd", decision({{"platform", "jd"}}), true},
        {"module", decision({{"operationsModule", "growth"}}), false},
        {"scope", decision({{"automationScope", "store_account"}}), true},
        {"repeated scope", decision({{"knowledgeScopes", {"operations", "operations"}}}), false},
        {"repeated format", decision({{"officeFormats", {"docx", "docx"}}}), false},
        {"501 keys", decision({{"deleteTargetKeys", [] { Json v = Json::array(); for (int i = 0; i < 501; ++i) v.push_back(std::to_string(i)); return v; }()}}), false},
        {"source 256", decision({{"sourceVideoName", chars(256)}}), false},
        {"capability 161", decision({{"storeCapabilityId", chars(161)}}), false},
        {"concept 121", decision({{"categoryConcept", chars(121, "茶")}}), false},
        {"concept 120", decision({{"categoryConcept", chars(120, "茶")}}), true},
        {"five images", decision({{"storeAction", publish({"1", "2", "3", "4", "5"})}}), false},
        {"repeated image", decision({{"storeAction", publish({"1", "1"})}}), false},
        {"four images", decision({{"storeAction", publish({"1", "2", "3", "4"})}}), true},
        {"coupon extra key", decision({{"storeAction", coupon({{"productId", "1"}})}}), false},
        {"coupon reduction above threshold", decision({{"storeAction", coupon({})}}), true},
        {"coupon quantity 0", decision({{"storeAction", coupon({{"issueQuantity", 0}})}}), false},
        {"coupon threshold 0", decision({{"storeAction", coupon({{"thresholdYuan", 0}})}}), false},
        {"product id letter", decision({{"storeAction", [&] { Json d = discount; d["productId"] = "12a"; return d; }()}}), false},
        {"product id 65", decision({{"storeAction", [&] { Json d = discount; d["productId"] = chars(65, "1"); return d; }()}}), false},
        {"spec weights 0.5", decision({{"selectionSpec", spec({})}}), true},
        {"spec limit 0", decision({{"selectionSpec", spec({{"resultLimit", 0}})}}), false},
        {"spec limit 51", decision({{"selectionSpec", spec({{"resultLimit", 51}})}}), false},
        {"spec sixth weight", decision({{"selectionSpec", spec({{"scoreWeights", [&] { Json w = weights; w["x"] = 0; return w; }()}})}}), false},
        {"spec 2e9 sales", decision({{"selectionSpec", spec({{"minMonthlySales", 2000000000}, {"minPromoterCount", 2000000000}})}}), true},
        {"spec min above max", decision({{"selectionSpec", spec({{"minPriceYuan", 200}, {"maxPriceYuan", 100}})}}), true},
        {"spec blank query", decision({{"selectionSpec", spec({{"categoryQuery", "  "}})}}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(output_ok(c.output), c.ok) << c.name;
}

TEST(ExperienceDraftSchemaTest, ShapeAndValueReader) {
    const Json schema = experience::draft_schema();
    EXPECT_EQ(schema["type"], Json::array({"object", "null"}));
    EXPECT_EQ(schema["properties"]["problemSummary"]["description"],
              "去除姓名、联系方式、地址、账号、订单号和原文复现后的业务问题摘要");
    EXPECT_EQ(schema["properties"]["knowledgeCategories"]["items"]["maxLength"], 64);
    EXPECT_EQ(schema["required"][8], "knowledgeCategories");

    EXPECT_FALSE(experience::draft_from_value(Json::array({"s", "p", "g", {"m"}, "a"})));
    EXPECT_FALSE(experience::draft_from_value(Json("text")));
    const auto draft = experience::draft_from_value(
        Json{{"scenario", "s"}, {"problemSummary", "p"}, {"goalSummary", "g"}, {"methodSteps", {"m"}}, {"applicability", "a"}});
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_FALSE(draft->platform);
}

}  // namespace
}  // namespace nuvra
