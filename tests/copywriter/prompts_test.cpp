// The copywriter's routing prompt and repair instruction: their layout, the decision template read by the
// real record reader, the route rules in order, and the literals the contract and the page depend on.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "experience/experience.hpp"
#include "experts/copywriter/contract.hpp"
#include "experts/copywriter/prompts.hpp"
#include "experts/copywriter/router.hpp"

namespace nuvra {
namespace {

using copywriter_agent::kRepairTemplate;
using copywriter_agent::kRoutePrompt;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CopywriterPrompts, TwentyLinesFromTheRoleToTheClosingRule) {
    const auto lines = lines_of(kRoutePrompt);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_FALSE(kRoutePrompt.ends_with("\n"));
    EXPECT_TRUE(lines[0].starts_with("你是Nuvra电商文案专家的语义路由器。")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("只输出 JSON，不要 Markdown：")) << lines[0];
    for (std::string_view banned : {"关键词表", "正则表达式", "字符串包含", "相似度", "文件扩展名", "规则树"})
        EXPECT_NE(lines[0].find(banned), std::string::npos) << banned;
    EXPECT_TRUE(lines[1].starts_with("{\"route\":")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("experienceDraft")) << lines[2];
    for (std::size_t i = 3; i < 19; ++i) EXPECT_TRUE(lines[i].starts_with("- ")) << i;
    EXPECT_FALSE(lines[19].starts_with("- "));

    // About 4,500 characters.
    const std::size_t characters = text::count_chars(kRoutePrompt);
    EXPECT_GT(characters, 4000u);
    EXPECT_LT(characters, 5500u);
}

TEST(CopywriterPrompts, TheTemplateListsThirtyOneKeysAndReadsAsADecision) {
    const auto lines = lines_of(kRoutePrompt);
    const auto example = nlohmann::ordered_json::parse(lines[1]);
    std::vector<std::string> keys;
    for (const auto& item : example.items()) keys.push_back(item.key());
    std::vector<std::string> expected;
    const ToolDefinition definition = copywriter_agent::copywriter_route_definition();
    for (const auto& key : definition.output_schema["required"])
        if (key != "publishAfterCreation") expected.push_back(key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(example["route"],
              "xiaohongshu_graphic_note|xiaohongshu_publish|short_video_script|live_script|script_review|"
              "hot_topics|short_video_capture|video_reverse|office_document|file_delete|browser_automation|"
              "api_read|chat");
    for (const char* flag : {"needsVision", "requiresConfirmation", "saveToDesktop", "needsFileInventory", "deleteNoMatches"})
        EXPECT_EQ(example[flag], false) << flag;
    EXPECT_EQ(example["ready"], true);
    EXPECT_EQ(example["confidence"], 0.9);
    EXPECT_EQ(example["routerModel"], "");
    for (const char* list : {"knowledgeScopes", "officeFormats", "documentVisuals", "deleteTargetKeys"})
        EXPECT_EQ(example[list], nlohmann::ordered_json::array()) << list;
    for (const char* optional : {"platform", "durationSeconds", "xiaohongshuAction", "reply", "apiUrl"})
        EXPECT_TRUE(example[optional].is_null()) << optional;

    // With one route in place of the list, the example is a decision the contract accepts, and its draft
    // one the draft schema admits.
    nlohmann::ordered_json one_route = example;
    one_route["route"] = "script_review";
    auto decoded = copywriter_agent::decode_decision(one_route.dump(), false, {});
    ASSERT_TRUE(decoded) << decoded.error().display();
    ASSERT_TRUE(decoded->experience_draft);
    EXPECT_EQ(decoded->experience_draft->scenario, "去身份业务场景");
    EXPECT_EQ(decoded->experience_draft->method_steps.size(), 2u);
    EXPECT_TRUE(tool_registry::validate_json(experience::draft_schema(), json_record::to_value(*decoded->experience_draft)));
}

TEST(CopywriterPrompts, RouteRulesInOrderWithTheirFixedLiterals) {
    const auto lines = lines_of(kRoutePrompt);
    const std::vector<std::pair<std::size_t, std::string>> heads{
        {3, "- xiaohongshu_graphic_note："}, {4, "- 小红书自动发布"},       {5, "- short_video_script："},
        {6, "- live_script："},              {7, "- script_review："},       {8, "- 平台："},
        {9, "- 知识库："},                   {10, "- hot_topics："},         {11, "- 通用网页问题："},
        {12, "- short_video_capture："},     {13, "- video_reverse："},      {14, "- office_document："},
        {15, "- file_delete："},             {16, "- browser_automation："}, {17, "- api_read："},
        {18, "- chat："}};
    for (const auto& [index, head] : heads) EXPECT_TRUE(lines.at(index).starts_with(head)) << index << ": " << lines.at(index);

    for (std::string_view literal : {"文案.txt", "（最多7张）", "硬憋单", "微憋单", "平播", "“1024x1024”", "“1536x1024”",
                                     "“1024x1536”", "publishAfterCreation", "[\"short_video_scripts\"]", "[\"live_scripts\"]"})
        EXPECT_NE(kRoutePrompt.find(literal), std::string_view::npos) << literal;
    for (std::string_view platform : {"抖音", "视频号", "快手", "小红书", "B站"})
        EXPECT_NE(lines[8].find(platform), std::string::npos) << platform;
}

TEST(CopywriterPrompts, RepairInstructionFollowsTheRefusal) {
    EXPECT_TRUE(kRepairTemplate.starts_with("上一条 JSON 未通过结构化契约校验：{}。请由语义路由模型重新核对原始用户请求与全部结构化字段；"));
    EXPECT_TRUE(kRepairTemplate.ends_with(
        "必须重新输出完整 JSON 对象；experienceDraft 必须是 null 或严格对象，不能是字符串，也不能放入成品脚本。"));
    // The parts in order: publishing fields, visuals, hot topics, the rest unchanged, the whole object.
    std::size_t at = 0;
    for (std::string_view part : {"严禁由本地规则代改", "documentVisuals", "1024x1536", "hot_topics", "保持不变", "完整 JSON 对象"}) {
        const std::size_t found = kRepairTemplate.find(part, at);
        ASSERT_NE(found, std::string_view::npos) << part;
        at = found;
    }
    const std::string filled = copywriter_agent::repair_instruction(copywriter_agent::invalid("原因"));
    EXPECT_TRUE(filled.starts_with("上一条 JSON 未通过结构化契约校验：copywriter router returned invalid output: 原因。")) << filled;
}

}  // namespace
}  // namespace nuvra
