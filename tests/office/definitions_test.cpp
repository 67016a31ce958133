#include <gtest/gtest.h>

#include "office/office_generator.hpp"
#include "office/pdf_tools.hpp"

namespace nuvra {
namespace {

using Json = json_record::Json;
using tool_registry::validate_json;

TEST(OfficeDefinitions, RegisterAndHoldRequestsToTheirSchemas) {
    ToolRegistry registry;
    const ToolDefinition docx =
        office_generator::office_definition("office.docx.generate", "Word 文档", "生成或更新排版完整的 DOCX 文件");
    ASSERT_TRUE(registry.register_tool(docx));
    ASSERT_TRUE(registry.register_tool(
        office_generator::office_definition("office.xlsx.generate", "Excel 表格", "生成或更新结构化业务 XLSX 文件")));
    const ToolDefinition pdf = pdf_tools::process_definition();
    ASSERT_TRUE(registry.register_tool(pdf));

    const Json office{{"taskId", "t"}, {"title", "x"}, {"content", "c"}, {"format", "docx"}, {"saveToDesktop", false}};
    EXPECT_TRUE(validate_json(docx.input_schema, office));
    for (const auto& [key, value] : {std::pair<std::string, Json>{"imagePaths", Json::array()},
                                     {"format", "pdf"}, {"content", ""}}) {
        Json changed = office;
        changed[key] = value;
        EXPECT_FALSE(validate_json(docx.input_schema, changed)) << key;
    }
    Json without = office;
    without.erase("saveToDesktop");
    EXPECT_FALSE(validate_json(docx.input_schema, without));
    EXPECT_TRUE(validate_json(docx.output_schema, Json{{"any", 1}}));

    const Json request{{"taskId", "t"},   {"action", "split"}, {"sourcePaths", {"a.pdf"}}, {"pageRanges", Json::array()},
                       {"rotationDegrees", nullptr}, {"title", nullptr}, {"saveToDesktop", false}};
    EXPECT_TRUE(validate_json(pdf.input_schema, request));
    const auto refused = [&](std::string key, Json value) {
        Json changed = request;
        changed[key] = std::move(value);
        return !validate_json(pdf.input_schema, changed);
    };
    EXPECT_TRUE(refused("rotationDegrees", 45));
    EXPECT_TRUE(refused("sourcePaths", Json(std::vector<std::string>(21, "a.pdf"))));
    EXPECT_TRUE(refused("pageRanges", Json::array({Json{{"start", 0}, {"end", 1}}})));
    EXPECT_TRUE(refused("pageRanges", Json::array({Json{{"start", 1}, {"end", 1}, {"x", 1}}})));
    EXPECT_FALSE(refused("pageRanges", Json::array({Json{{"start", 2}, {"end", 1}}})));
    Json no_ranges = request;
    no_ranges.erase("pageRanges");
    EXPECT_FALSE(validate_json(pdf.input_schema, no_ranges));

    const Json file{{"name", "a.pdf"}, {"path", "/a.pdf"}, {"desktopPath", nullptr}, {"sizeBytes", 1}};
    EXPECT_TRUE(validate_json(pdf.output_schema, Json::array({file})));
    EXPECT_FALSE(validate_json(pdf.output_schema, Json::array()));
    Json empty_file = file;
    empty_file["sizeBytes"] = 0;
    EXPECT_FALSE(validate_json(pdf.output_schema, Json::array({empty_file})));
}

}  // namespace
}  // namespace nuvra
