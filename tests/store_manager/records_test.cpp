#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/routing/router.hpp"
#include "experts/store_manager/decision.hpp"
#include "experts/store_manager/errors.hpp"
#include "experts/store_manager/route_request.hpp"
#include "experts/store_manager/router.hpp"

namespace nuvra {
namespace {

using json_record::Json;

template <class T>
std::string read_error(std::string_view text) {
    auto read = json_record::from_text<T>(text);
    return read ? std::string("(read)") : read.error();
}

std::string decision_error(std::string_view text) {
    auto read = store_manager_agent::read_decision(text);
    return read ? std::string("(read)") : read.error();
}

// ------------------------------------------------------------------------------------------ request

TEST(StoreManagerRouteRequestTest, ReaderTable) {
    struct Case {
        const char* json;
        const char* error;  // a fragment of the reader's message, or nullptr when it reads
    };
    const std::vector<Case> cases{
        {R"({"prompt":"hi","stage":"route"})", nullptr},
        {R"({"prompt":"hi","stage":{"analysis_resources":null}})", nullptr},
        {R"({"prompt":"hi","stage":"route","localDataContext":null,"memoryContext":null,"extra":[1]})", nullptr},
        {R"(["hi","route",null])", nullptr},
        {R"(["hi","route"])", "invalid length 2"},
        {R"(["hi","route",null,[],null,[["a","image",null,"current"]]])", nullptr},
        {R"(["hi","route",null,[],null,[["a","image",null]]])", "invalid length 3"},
        {R"({"stage":"route"})", "missing field `prompt`"},
        {R"({"prompt":"hi"})", "missing field `stage`"},
        {R"({"prompt":"hi","stage":"Route"})", "unknown variant `Route`, expected `route` or `analysis_resources`"},
        {R"({"prompt":"hi","stage":"route","history":null})", "invalid type: null, expected a sequence"},
        {R"({"prompt":"hi","stage":"route","attachments":null})", "invalid type: null"},
        {R"({"prompt":"hi","stage":"route","fileInventoryComplete":"true"})", "invalid type"},
        {R"({"prompt":1,"stage":"route"})", "invalid type: integer `1`"},
        {R"({"prompt":"hi","prompt":"again","stage":"route"})", "duplicate field `prompt`"},
        {R"("hi")", "invalid type"},
        {R"({"prompt":"hi","stage":"route","attachments":[{"name":"a","kind":"pdf","scope":"current"}]})", nullptr},
        {R"({"prompt":"hi","stage":"route","attachments":[{"name":"a","kind":"image","scope":"x","sizeBytes":-1}]})",
         "invalid value: integer `-1`"},
        {R"({"prompt":"hi","stage":"route","attachments":[{"name":"a","kind":"image","scope":"x","sizeBytes":1.5}]})",
         "invalid type: floating point `1.5`"},
        {R"({"prompt":"hi","stage":"route","attachments":[{"name":"a","kind":"image"}]})", "missing field `scope`"},
        {R"({"prompt":"hi","stage":"route","attachments":[{"name":"a","name":"b","kind":"i","scope":"x"}]})",
         "duplicate field `name`"},
    };
    for (const Case& c : cases) {
        const std::string error = read_error<StoreManagerRouteRequest>(c.json);
        if (c.error == nullptr) {
            EXPECT_EQ(error, "(read)") << c.json;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
        }
    }
}

TEST(StoreManagerRouteRequestTest, DefaultsAndRoundTrip) {
    const auto minimal = json_record::from_text<StoreManagerRouteRequest>(R"({"prompt":"  hi ","stage":"route"})").value();
    EXPECT_EQ(minimal.prompt, "  hi ");
    EXPECT_FALSE(minimal.local_data_context);
    EXPECT_FALSE(minimal.memory_context);
    EXPECT_TRUE(minimal.history.empty());
    EXPECT_TRUE(minimal.attachments.empty());
    EXPECT_FALSE(minimal.file_inventory_complete);
    EXPECT_EQ(json_record::to_text(minimal),
              R"({"prompt":"  hi ","stage":"route","localDataContext":null,"history":[],"memoryContext":null,)"
              R"("attachments":[],"fileInventoryComplete":false})");

    StoreManagerRouteRequest full = minimal;
    full.stage = StoreManagerRouteStage::AnalysisResources;
    full.local_data_context = "{\"dataStatus\":\"x\"}";
    full.history = {Json{{"role", "user"}, {"content", "a"}}, Json(3)};
    full.attachments = {{"图.png", "image", std::nullopt, "current", 0, "lib:1"}, {"b", "file", "text/plain", "cloud", std::nullopt, std::nullopt}};
    full.file_inventory_complete = true;
    const std::string text = json_record::to_text(full);
    EXPECT_NE(text.find(R"({"name":"图.png","kind":"image","mimeType":null,"scope":"current","sizeBytes":0,"resourceKey":"lib:1"})"),
              std::string::npos)
        << text;
    EXPECT_EQ(json_record::from_text<StoreManagerRouteRequest>(text).value(), full);
}

// ------------------------------------------------------------------------------------------ decision

constexpr std::string_view kChat = R"({"route":"chat","ready":true,"needsVision":false,"confidence":0.9,"reply":"你好"})";

TEST(StoreManagerDecisionTest, MinimalChatReadsWithDefaultsAndWritesThirtyKeys) {
    const auto decision = store_manager_agent::read_decision(kChat).value();
    EXPECT_EQ(decision.route, StoreManagerRoute::Chat);
    EXPECT_EQ(decision.reply, "你好");
    EXPECT_TRUE(decision.knowledge_scopes.empty());
    EXPECT_FALSE(decision.experience_draft);
    EXPECT_EQ(store_manager_agent::decision_text(decision),
              R"({"route":"chat","ready":true,"needsVision":false,"needsLocalData":false,"knowledgeScopes":[],)"
              R"("knowledgeQuery":null,"operationsModule":null,"webSearchQuery":null,"videoUrl":null,)"
              R"("sourceVideoName":null,"platform":null,"storeCapabilityId":null,"storeAction":null,)"
              R"("selectionSpec":null,"categoryConcept":null,"automationGoal":null,"automationScope":null,)"
              R"("targetUrl":null,"analysisGoal":null,"officeFormats":[],"saveToDesktop":false,)"
              R"("documentTitle":null,"deleteTargetKeys":[],"needsFileInventory":false,"deleteNoMatches":false,)"
              R"("requiresConfirmation":false,"confidence":0.9,"reply":"你好","routerModel":"",)"
              R"("experienceDraft":null})");
    const Json value = store_manager_agent::decision_value(decision);
    EXPECT_EQ(value.size(), 30u);
    EXPECT_EQ(value.begin().key(), "analysisGoal");  // a JSON value keeps its keys sorted
}

TEST(StoreManagerDecisionTest, ReaderErrorsCarryPositions) {
    struct Case {
        std::string json;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"Route":"chat","ready":true,"needsVision":false,"confidence":1})",
         "missing field `route` at line 1 column 64"},
        {R"({"route":"chat","needsVision":false})", "missing field `ready` at line 1 column 36"},
        {R"({"route":"chat","ready":true,"ready":false,"needsVision":false,"confidence":1})",
         "duplicate field `ready` at line 1 column 36"},
        {R"({"route":"search","ready":true,"needsVision":false,"confidence":1})",
         "unknown variant `search`, expected one of `web_search`, `short_video_capture`, `video_reverse`, "
         "`browser_automation`, `business_analysis`, `office_document`, `file_delete`, `chat` at line 1 column 17"},
        {R"({"route":"chat","ready":true,"needsVision":false,"confidence":"0.8"})",
         "invalid type: string \"0.8\", expected f64 at line 1 column 67"},
        {R"({"route":"chat","ready":true,"needsVision":false,"confidence":1,"knowledgeScopes":null})",
         "invalid type: null, expected a sequence at line 1 column 86"},
        {R"({"route":"office_document","ready":true,"needsVision":false,"confidence":1,"officeFormats":["pdf"]})",
         "unknown variant `pdf`, expected `docx` or `xlsx` at line 1 column 98"},
    };
    for (const Case& c : cases) EXPECT_EQ(decision_error(c.json), c.error) << c.json;
}

TEST(StoreManagerDecisionTest, NullsEnumObjectFormAndLenientDraft) {
    const auto with_nulls = store_manager_agent::read_decision(
        R"({"route":{"business_analysis":null},"ready":false,"needsVision":false,"confidence":0.2,"reply":null,)"
        R"("operationsModule":"growth_planning","automationScope":{"store_account":null},"knowledgeScopes":[]})");
    ASSERT_TRUE(with_nulls) << with_nulls.error();
    EXPECT_EQ(with_nulls->route, StoreManagerRoute::BusinessAnalysis);
    EXPECT_FALSE(with_nulls->reply);
    EXPECT_EQ(with_nulls->operations_module, StoreManagerOperationsModule::GrowthPlanning);
    EXPECT_EQ(with_nulls->automation_scope, StoreManagerAutomationScope::StoreAccount);

    const std::string head = R"({"route":"chat","ready":true,"needsVision":false,"confidence":1,"experienceDraft":)";
    for (const std::string draft : {R"("一句中文说明")", "12", "[]", R"({"problemSummary":"p"})", "null"}) {
        auto read = store_manager_agent::read_decision(head + draft + "}");
        ASSERT_TRUE(read) << draft << ": " << read.error();
        EXPECT_FALSE(read->experience_draft) << draft;
    }
    const std::string draft =
        R"({"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"],"applicability":"a","x":1})";
    auto read = store_manager_agent::read_decision(head + draft + "}");
    ASSERT_TRUE(read && read->experience_draft);
    EXPECT_EQ(read->experience_draft->scenario, "s");
    EXPECT_NE(store_manager_agent::decision_text(*read).find(
                  R"("experienceDraft":{"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"],)"
                  R"("applicability":"a","platform":null,"industry":null,"category":null,"knowledgeCategories":[]}})"),
              std::string::npos);
    // Only malformed text at the key fails the decision.
    EXPECT_NE(decision_error(head + "{\"scenario\":}" + "}").find("at line 1"), std::string::npos);
}

// ------------------------------------------------------------------------------------------ Dou Store records

TEST(DouStoreRecordsTest, ActionReaderTable) {
    struct Case {
        const char* json;
        const char* error;  // fragment, or nullptr when it reads
    };
    const std::vector<Case> cases{
        {R"({"type":"store_coupon","activityName":"a","startAt":"s","endAt":"e","thresholdYuan":100,"reductionYuan":99.5})", nullptr},
        {R"({"activityName":"a","startAt":"s","endAt":"e","thresholdYuan":100,"reductionYuan":10,"type":"store_coupon","productId":"1"})", nullptr},
        {R"({"activityName":"a"})", "missing field `type`"},
        {R"({"type":"coupon"})", "unknown variant `coupon`"},
        {R"({"type":"store_coupon","type":"store_coupon"})", "duplicate field `type`"},
        {R"({"type":1})", "invalid type: integer `1`"},
        {R"({"type":"store_coupon","activityName":"a","startAt":"s","endAt":"e","thresholdYuan":"100","reductionYuan":1})",
         "invalid type: string \"100\""},
        {R"({"type":"store_coupon","activityName":"a","startAt":"s","endAt":"e","thresholdYuan":100,"reductionYuan":1,"issueQuantity":5.0})",
         "invalid type: floating point"},
        {R"({"type":"store_coupon","activityName":"a","startAt":"s","endAt":"e","thresholdYuan":100,"reductionYuan":1,"issueQuantity":-1})",
         "invalid value: integer `-1`"},
        {R"({"type":"store_coupon","activityName":"a","startAt":"s","endAt":"e","thresholdYuan":100})", "missing field `reductionYuan`"},
        {R"({"type":"product_publish","title":"t","mainImageAttachmentName":"m","auxiliaryImageAttachmentNames":null})",
         "invalid type: null"},
        {R"({"type":"product_discount","activityName":"a","activityName":"b"})", "duplicate field `activityName`"},
        {R"({"type":"product_discount","activityName":null,"startAt":"s","endAt":"e","productId":"1","discountPriceYuan":1})",
         "invalid type: null, expected a string"},
        {R"("store_coupon")", "invalid type: string"},
    };
    for (const Case& c : cases) {
        const std::string error = read_error<DouStoreWriteAction>(c.json);
        if (c.error == nullptr) {
            EXPECT_EQ(error, "(read)") << c.json;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
        }
    }
}

TEST(DouStoreRecordsTest, ActionsWriteTypeFirstAndEveryKey) {
    const auto coupon = json_record::from_text<DouStoreWriteAction>(
                            R"({"productId":"9","thresholdYuan":100,"reductionYuan":10,"type":"store_coupon",)"
                            R"("activityName":"满减","startAt":"2026/12/01 00:00:00","endAt":"2026/12/02 00:00:00"})")
                            .value();
    EXPECT_EQ(coupon.type(), "store_coupon");
    EXPECT_EQ(json_record::to_text(coupon),
              R"({"type":"store_coupon","activityName":"满减","startAt":"2026/12/01 00:00:00","endAt":"2026/12/02 00:00:00",)"
              R"("thresholdYuan":100.0,"reductionYuan":10.0,"issueQuantity":null})");
    const auto publish =
        json_record::from_text<DouStoreWriteAction>(R"({"type":"product_publish","title":"t","mainImageAttachmentName":"m"})")
            .value();
    EXPECT_EQ(json_record::to_text(publish),
              R"({"type":"product_publish","title":"t","mainImageAttachmentName":"m","auxiliaryImageAttachmentNames":[]})");
    EXPECT_EQ(json_record::from_text<DouStoreWriteAction>(json_record::to_text(publish)).value(), publish);
}

TEST(DouStoreRecordsTest, SelectionSpecReaderAndWriter) {
    const std::string weights = R"("scoreWeights":{"commissionRate":0.25,"monthlySales":0.25,"positiveRate":0.2,"shopScore":0.15,"promoterCount":0.15})";
    const auto spec = json_record::from_text<DouStoreSelectionSpec>("{\"resultLimit\":10,\"extra\":true," + weights + "}").value();
    EXPECT_FALSE(spec.category_query);
    EXPECT_EQ(json_record::to_text(spec),
              R"({"categoryQuery":null,"minPriceYuan":null,"maxPriceYuan":null,"minCommissionRate":null,)"
              R"("minMonthlySales":null,"minPositiveRate":null,"minShopScore":null,"minPromoterCount":null,)"
              R"("resultLimit":10,"scoreWeights":{"commissionRate":0.25,"monthlySales":0.25,"positiveRate":0.2,)"
              R"("shopScore":0.15,"promoterCount":0.15}})");
    struct Case {
        std::string json;
        const char* error;
    };
    const std::vector<Case> cases{
        {"{" + weights + "}", "missing field `resultLimit`"},
        {R"({"resultLimit":10})", "missing field `scoreWeights`"},
        {R"({"resultLimit":10,"scoreWeights":{"commissionRate":0.25,"monthlySales":0.25,"positiveRate":0.2,"promoterCount":0.3}})",
         "missing field `shopScore`"},
        {"{\"resultLimit\":10.0," + weights + "}", "invalid type: floating point"},
        {"{\"resultLimit\":-1," + weights + "}", "invalid value: integer `-1`"},
        {"{\"resultLimit\":0," + weights + "}", nullptr},
        {"{\"resultLimit\":1,\"minPriceYuan\":\"5\"," + weights + "}", "invalid type: string"},
        {"{\"resultLimit\":1,\"scoreWeights\":null}", "invalid type: null"},
        {"{\"resultLimit\":1,\"resultLimit\":2," + weights + "}", "duplicate field `resultLimit`"},
    };
    for (const Case& c : cases) {
        const std::string error = read_error<DouStoreSelectionSpec>(c.json);
        if (c.error == nullptr) {
            EXPECT_EQ(error, "(read)") << c.json;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
        }
    }
}

// ------------------------------------------------------------------------------------------ helpers

TEST(StoreManagerHelpersTest, ResponseText) {
    const auto response_text = [](const Json& reply) {
        return cloud_reply_text(reply, cloud_chat_tool::kReplyPlaces);
    };
    EXPECT_EQ(response_text(Json{{"output_text", "  "}, {"content", " 内容 "}}), "内容");
    EXPECT_EQ(response_text(Json{{"output_text", "a"}, {"text", "b"}}), "a");
    EXPECT_EQ(response_text(Json{{"text", 5}, {"content", "c"}}), "c");
    EXPECT_EQ(response_text(Json::parse(R"({"response":{"choices":[{"message":{"content":" deep "}}]}})")), "deep");
    EXPECT_EQ(response_text(Json::parse(R"({"response":{"choices":[]},"text":null})")), std::nullopt);
    EXPECT_EQ(response_text(Json("top-level string")), std::nullopt);
}

TEST(StoreManagerHelpersTest, ExtractJsonAndClean) {
    const auto message = [](std::string_view text) {
        auto cut = routing::cut_outer_object(text);
        return cut ? std::string(*cut) : StoreManagerAgentError::invalid_output(cut.error()).display();
    };
    EXPECT_EQ(message("ok"), "store manager router returned invalid output: JSON object start is missing");
    EXPECT_EQ(message("{ and prose"), "store manager router returned invalid output: JSON object end is missing");
    EXPECT_EQ(message("} {"), "store manager router returned invalid output: JSON object delimiters are reversed");
    EXPECT_EQ(message("Here: ```json\n{\"a\":{\"b\":1}}\n``` done"), "{\"a\":{\"b\":1}}");

    using routing::clean;
    EXPECT_EQ(clean(std::string("   ")), std::nullopt);
    EXPECT_EQ(clean(std::string(" a ")), "a");
    EXPECT_EQ(clean(std::nullopt), std::nullopt);
}

TEST(StoreManagerHelpersTest, NormalizeHistory) {
    using store_manager_agent::normalize_history;
    EXPECT_EQ(normalize_history(Json{{"role", "system"}, {"content", "x"}}), std::nullopt);
    EXPECT_EQ(normalize_history(Json{{"role", "user"}}), std::nullopt);
    EXPECT_EQ(normalize_history(Json{{"role", "user"}, {"content", " \u3000"}}), std::nullopt);
    EXPECT_EQ(normalize_history(Json::array({"user", "x"})), std::nullopt);
    EXPECT_EQ(normalize_history(Json{{"role", "assistant"}, {"content", " 好 "}, {"id", 7}}),
              (Json{{"role", "assistant"}, {"content", "好"}}));
    std::string long_content;
    for (int i = 0; i < 20000; ++i) long_content += "字";
    const auto cut = normalize_history(Json{{"role", "user"}, {"content", long_content}});
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["content"].get<std::string>(), long_content.substr(0, 12000 * 3));
}

TEST(StoreManagerHelpersTest, ErrorDisplay) {
    EXPECT_EQ(StoreManagerAgentError::invalid_request("prompt must contain 1 to 4000 characters").display(),
              "invalid store manager request: prompt must contain 1 to 4000 characters");
    const auto cloud = StoreManagerAgentError::cloud(CloudClientError::offline("down"));
    EXPECT_EQ(cloud.kind(), StoreManagerAgentError::Kind::Cloud);
    EXPECT_EQ(cloud.display(), CloudClientError::offline("down").display());
}

}  // namespace
}  // namespace nuvra
