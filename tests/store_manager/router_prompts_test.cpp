// The routing and resolver prompts: their layout, the decision template, the literals the contract and
// the records depend on, and the examples they show the model, read by the real record readers.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experience/experience.hpp"
#include "experts/store_manager/prompts.hpp"
#include "experts/store_manager/shop_records.hpp"

namespace nuvra {
namespace {

using store_manager_agent::kAnalysisResourcesPrompt;
using store_manager_agent::kCategoryResolverPrompt;
using store_manager_agent::kRoutePrompt;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The balanced JSON object that starts at the first occurrence of `start` in `text`.
std::string object_at(std::string_view text, std::string_view start) {
    const std::size_t from = text.find(start);
    if (from == std::string_view::npos) return {};
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return std::string(text.substr(from, i + 1 - from));
        }
    }
    return {};
}

// The template line with its range marker made a number, so it reads as JSON.
nlohmann::ordered_json template_of(std::string_view prompt) {
    std::string line = lines_of(prompt).at(2);
    const std::string marker = "0到1";
    line.replace(line.find(marker), marker.size(), "0.5");
    return nlohmann::ordered_json::parse(line);
}

// clang-format off
const std::vector<std::string> kDecisionKeys{
    "route", "ready", "needsVision", "needsLocalData", "knowledgeScopes",
    "knowledgeQuery", "operationsModule", "webSearchQuery", "videoUrl", "sourceVideoName",
    "platform", "storeCapabilityId", "storeAction", "selectionSpec", "categoryConcept",
    "automationGoal", "automationScope", "targetUrl", "analysisGoal", "officeFormats",
    "saveToDesktop", "documentTitle", "deleteTargetKeys", "needsFileInventory", "deleteNoMatches",
    "requiresConfirmation", "confidence", "reply", "routerModel", "experienceDraft",
};
// clang-format on

TEST(StoreManagerPrompts, LayoutHeadersAndRuleLines) {
    struct Case {
        std::string_view prompt;
        std::string header1;
        std::size_t rules;
    };
    const Case cases[] = {
        {kRoutePrompt,
         "你是Nuvra电商店长专家的语义路由器。只根据当前消息的完整语义选择业务路线。严禁关键词表、正则、字符串"
         "包含、相似度或规则树路由。",
         23},
        {kAnalysisResourcesPrompt,
         "你是Nuvra电商店长专家的经营分析资源规划器。用户目标已进入 "
         "business_"
         "analysis，本机经营数据已经提供。严禁关键词表、正则、字符串包含、相似度或规则树决定知识来源。",
         8},
    };
    for (const Case& c : cases) {
        const auto lines = lines_of(c.prompt);
        ASSERT_EQ(lines.size(), 4 + c.rules) << c.header1;
        EXPECT_EQ(lines[0], c.header1);
        EXPECT_TRUE(lines[2].starts_with("{\"route\":")) << lines[2];
        EXPECT_EQ(lines[3], "");
        for (std::size_t i = 4; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("- ")) << lines[i];
        EXPECT_FALSE(c.prompt.ends_with("\n"));
    }
    const auto route = lines_of(kRoutePrompt);
    EXPECT_TRUE(route[1].starts_with("只输出一个 JSON 对象，不要 Markdown。experienceDraft ")) << route[1];
    EXPECT_NE(route[1].find("业务场景：..."), std::string::npos);
    EXPECT_TRUE(route[1].ends_with("：")) << route[1];
    EXPECT_EQ(lines_of(kAnalysisResourcesPrompt)[1], "只输出一个 JSON 对象，不要 Markdown：");
}

TEST(StoreManagerPrompts, TemplatesListTheThirtyKeysWithTheirPlaceholders) {
    const auto route = template_of(kRoutePrompt);
    const auto analysis = template_of(kAnalysisResourcesPrompt);
    for (const auto* tmpl : {&route, &analysis}) {
        std::vector<std::string> keys;
        for (const auto& item : tmpl->items()) keys.push_back(item.key());
        EXPECT_EQ(keys, kDecisionKeys);
        EXPECT_EQ((*tmpl)["ready"], true);
        EXPECT_EQ((*tmpl)["routerModel"], "");
        EXPECT_TRUE((*tmpl)["experienceDraft"].is_null());
        EXPECT_EQ((*tmpl)["knowledgeScopes"], nlohmann::ordered_json::array());
        EXPECT_EQ((*tmpl)["requiresConfirmation"], false);
        EXPECT_TRUE((*tmpl)["storeAction"].is_null());
    }
    EXPECT_EQ(
        route["route"],
        "web_search|short_video_capture|video_reverse|browser_automation|business_analysis|office_document|"
        "file_delete|chat");
    EXPECT_EQ(route["needsLocalData"], false);
    EXPECT_TRUE(route["operationsModule"].is_null());
    EXPECT_TRUE(route["analysisGoal"].is_null());

    EXPECT_EQ(analysis["route"], "business_analysis");
    EXPECT_EQ(analysis["needsLocalData"], true);
    EXPECT_EQ(analysis["operationsModule"],
              "business_diagnosis|growth_planning|pricing_strategy|campaign_planning|competitor_analysis|"
              "operations_review|product_selection");
    EXPECT_EQ(analysis["analysisGoal"], "具体分析目标");
}

TEST(StoreManagerPrompts, RouteRulesNameEveryRouteInOrderAndTheFixedLiterals) {
    const auto lines = lines_of(kRoutePrompt);
    // The first rule lines govern the eight routes' cases in the contract's order of concern.
    const std::vector<std::pair<std::size_t, std::string>> heads{{4, "- web_search："},
                                                                 {5, "- short_video_capture："},
                                                                 {6, "- video_reverse："},
                                                                 {7, "- browser_automation："},
                                                                 {8, "- public_web："},
                                                                 {9, "- store_account："},
                                                                 {10, "- dou_store："},
                                                                 {18, "- business_analysis："},
                                                                 {19, "- office_document："},
                                                                 {20, "- file_delete："},
                                                                 {22, "- chat："},
                                                                 {26, "- experienceDraft："}};
    for (const auto& [index, head] : heads) EXPECT_TRUE(lines.at(index).starts_with(head)) << index;

    for (std::string_view literal :
         {"\"dou_store:/ffa/mshop/homepage/index\"", "\"dou_store:full_snapshot\"",
          "\"dou_store_compass:/shop/chance/category-overview\"", "\"industry_market\"", "“椰奶”", "“冲饮”",
          "\"simulate_product_listing_until_image_upload\"", "\"dou_store:/ffa/distribution-selected/\"",
          "\"product_selection\"", "“源头好货”", "“商品创建”", "“优惠券”", "“单品直降”", "62 个菜单项",
          "rpaCapabilities", "\"dou_store\"、\"taobao\"、\"jd\" 或 \"xiaohongshu\""})
        EXPECT_NE(kRoutePrompt.find(literal), std::string_view::npos) << literal;

    // The store manager's confidence threshold lives in the contract; the route prompt names none.
    EXPECT_EQ(kRoutePrompt.find("0.65"), std::string_view::npos);
    EXPECT_NE(kAnalysisResourcesPrompt.find("置信度低于0.65"), std::string_view::npos);
    EXPECT_NE(kAnalysisResourcesPrompt.find("知识增强暂不可用本身不是澄清理由。"), std::string_view::npos);
    EXPECT_NE(kAnalysisResourcesPrompt.find("\"verified_product_selection\""), std::string_view::npos);
    for (std::string_view module :
         {"business_diagnosis 经营诊断", "growth_planning 增长规划", "pricing_strategy 价格策略",
          "campaign_planning 活动规划", "competitor_analysis 竞品分析", "operations_review 经营复盘",
          "product_selection 抖音选品"})
        EXPECT_NE(kAnalysisResourcesPrompt.find(module), std::string_view::npos) << module;
}

TEST(StoreManagerPrompts, ExamplesShownToTheModelReadAsTheRealRecords) {
    const std::string spec = object_at(kRoutePrompt, "{\"categoryQuery\"");
    auto read_spec = json_record::from_text<StoreManagerSelectionSpec>(spec);
    ASSERT_TRUE(read_spec) << read_spec.error();
    EXPECT_TRUE(store_manager_agent::validate_selection_spec(*read_spec));
    EXPECT_EQ(read_spec->result_limit, 10u);

    for (std::string_view tag :
         {"{\"type\":\"product_publish\"", "{\"type\":\"store_coupon\"", "{\"type\":\"product_discount\""}) {
        const std::string text = object_at(kRoutePrompt, tag);
        auto action = json_record::from_text<StoreManagerDouStoreAction>(text);
        ASSERT_TRUE(action) << tag << ": " << action.error();
    }
    EXPECT_NE(kRoutePrompt.find("\"thresholdYuan\":100,\"reductionYuan\":10,\"issueQuantity\":null"),
              std::string_view::npos);
    EXPECT_NE(kRoutePrompt.find("\"discountPriceYuan\":99}"), std::string_view::npos);

    const std::string draft = object_at(kRoutePrompt, "{\"scenario\"");
    auto read_draft = json_record::from_text<ExperienceDraft>(draft);
    ASSERT_TRUE(read_draft) << read_draft.error();
    EXPECT_EQ(read_draft->platform, "dou_store");
    EXPECT_EQ(read_draft->industry, "电商");
    EXPECT_EQ(read_draft->category, std::nullopt);
    EXPECT_TRUE(read_draft->knowledge_categories.empty());
}

TEST(StoreManagerPrompts, ResolverPromptIsOneParagraphOfTheFixedSentences) {
    EXPECT_EQ(kCategoryResolverPrompt,
              "你是Nuvra抖店行业类目语义解析器。根据用户商品概念，从本次抖店账号实时返回的候选中选择语义最匹"
              "配的一项。"
              "严禁生成候选之外的 ID 或路径，严禁根据固定关键词表、字符串相似度或本地规则替代语义判断。"
              "候选不足、多解或置信度低于0.65时必须 "
              "needsClarification=true，只问一个能区分候选的问题，不得勉强选择。"
              "优先选择能准确表达商品所属行业的最深层候选，但不得仅因层级更深而牺牲语义准确性。只输出 JSON："
              "{\"requestedConcept\":\"原概念\",\"selectedCategoryId\":\"候选真实ID或null\","
              "\"selectedCategoryPath\":["
              "\"候选原始路径\"],\"confidence\":0到1,\"needsClarification\":false,\"clarification\":null,"
              "\"resolverModel\":\"\"}");
}

}  // namespace
}  // namespace nuvra
