// The document router's records and decision contract: the readers' lenient and strict corners, page
// ranges in every item form, every route rule with the rows tested only after another, scope ranks, and
// the output schema checked inside the decode step.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/document/contract.hpp"
#include "experts/document/records.hpp"
#include "experts/document/router.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using document_agent::decode_decision;
using document_agent::PdfPageRange;
using document_agent::read_decision;

DocumentAttachmentContext candidate(std::string name, std::string kind, std::string scope = "current") {
    return {std::move(name), std::move(kind), std::nullopt, std::move(scope)};
}

const std::vector<DocumentAttachmentContext> kCandidates{
    candidate("a.pdf", "file"), candidate("b.pdf", "file"), candidate("p.png", "image"),
    candidate("q.png", "image", "history"), candidate("x.docx", "file", "library")};

// A ready decision of `route` with `changes` merged over it.
std::string decision(std::string_view route, const Json& changes = Json::object()) {
    Json d{{"route", route}, {"ready", true}, {"confidence", 0.9}};
    d.update(changes);
    return d.dump();
}

TEST(DocumentRecords, DecisionReaderDefaultsAndRefusals) {
    const auto minimal = read_decision(R"({"route":"chat","ready":true,"confidence":1,"experienceDraft":{}})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(*minimal, (DocumentRouteDecision{.route = DocumentRoute::Chat, .ready = true, .confidence = 1}));

    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"route":"chat","ready":true})", "missing field `confidence` at line 1 column 29"},
        {R"({"route":"chat","ready":true,"confidence":1,"sourceAttachmentNames":null})",
         "invalid type: null, expected a sequence"},
        {R"({"route":"chat","ready":true,"confidence":1,"pageRanges":null})", "invalid type: null, expected a sequence"},
        {R"({"route":"chat","ready":true,"confidence":1,"routerModel":null})", "invalid type: null, expected"},
        {R"({"route":"chat","ready":true,"confidence":1,"rotationDegrees":90.0})", "invalid type: floating point"},
        {R"({"route":"chat","route":"chat","ready":true,"confidence":1})", "duplicate field `route`"},
        {R"({"route":"talk","ready":true,"confidence":1})", "unknown variant `talk`, expected one of"},
    };
    for (const auto& [text, message] : refused) {
        const auto read = read_decision(text);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with(message)) << text << " -> " << read.error();
    }
    const auto null_format = read_decision(R"({"route":"chat","ready":true,"confidence":1,"format":null,"rotationDegrees":45})");
    ASSERT_TRUE(null_format);
    EXPECT_EQ(null_format->rotation_degrees, 45);
}

TEST(DocumentRecords, PageRangeItemForms) {
    const auto read = [](const std::string& ranges) {
        return read_decision(R"({"route":"split_pdf","ready":true,"confidence":1,"pageRanges":)" + ranges + "}");
    };
    const auto mixed = read(R"([2,"5",{"start":7,"end":9,"note":1},"+4",0,{"start":5,"end":3}])");
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(mixed->page_ranges,
              (std::vector<PdfPageRange>{{2, 2}, {5, 5}, {7, 9}, {4, 4}, {0, 0}, {5, 3}}));

    const std::vector<std::pair<std::string, std::string>> refused{
        {R"([{"start":3}])", "missing field `end`"},
        {"[[1,2]]", "invalid PDF page range value: [1,2]"},
        {"[null]", "invalid PDF page range value: null"},
        {"[true]", "invalid PDF page range value: true"},
        {"[1.5]", "invalid PDF page number"},
        {"[-1]", "invalid PDF page number"},
        {"[4294967296]", "invalid PDF page number"},
        {R"(["3-5"])", "invalid digit found in string"},
        {R"([" 3"])", "invalid digit found in string"},
        {R"(["+"])", "invalid digit found in string"},
        {R"([""])", "cannot parse integer from empty string"},
        {R"(["4294967296"])", "number too large to fit in target type"},
    };
    for (const auto& [ranges, message] : refused) {
        const auto got = read(ranges);
        ASSERT_FALSE(got) << ranges;
        EXPECT_TRUE(got.error().starts_with(message)) << ranges << " -> " << got.error();
    }
    EXPECT_TRUE(read(R"(["4294967295"])"));
}

TEST(DocumentRecords, RequestFormsAndDecisionWriter) {
    const auto array = json_record::from_text<DocumentRouteRequest>(R"(["只要提示"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, DocumentRouteRequest{.prompt = "只要提示"});
    EXPECT_FALSE(json_record::from_text<DocumentRouteRequest>(R"(["a",null,[],[],1])"));
    EXPECT_FALSE(json_record::from_text<DocumentRouteRequest>(R"({"prompt":"a","history":null})"));
    const auto attachment = json_record::from_text<DocumentRouteRequest>(
        R"({"prompt":"a","attachments":[["n.pdf","file",null,"current"]],"extra":1})");
    ASSERT_TRUE(attachment) << attachment.error();
    EXPECT_EQ(attachment->attachments, (std::vector{candidate("n.pdf", "file")}));

    DocumentRouteDecision d{.route = DocumentRoute::SplitPdf, .format = DocumentFormat::Pdf,
                            .page_ranges = {{1, 2}}, .confidence = 0.5};
    EXPECT_EQ(json_record::to_text(d),
              R"({"route":"split_pdf","ready":false,"format":"pdf","sourceAttachmentNames":[],"documentTitle":null,)"
              R"("saveToDesktop":false,"pageRanges":[{"start":1,"end":2}],"rotationDegrees":null,"instructions":null,)"
              R"("confidence":0.5,"reply":null,"routerModel":""})");
}

TEST(DocumentContract, CutNormaliseAndModelName) {
    const auto fenced = decode_decision("说明：\n```json\n" + decision("chat", {{"routerModel", "x"}, {"confidence", 1.7},
                                                                             {"reply", "  你好 "}, {"documentTitle", " "}}) +
                                            "\n```", kCandidates);
    ASSERT_TRUE(fenced) << fenced.error().display();
    EXPECT_EQ(fenced->router_model, "gemini-3.8-flash");
    EXPECT_EQ(fenced->confidence, 1.0);
    EXPECT_EQ(fenced->reply, "你好");
    EXPECT_EQ(fenced->document_title, std::nullopt);

    const std::vector<std::pair<std::string, std::string>> cut_failures{
        {"no object here", "missing JSON object"},
        {"{ never closed", "missing JSON object end"},
        {"} backwards {", "missing JSON object end"},
    };
    for (const auto& [text, message] : cut_failures)
        EXPECT_EQ(decode_decision(text, kCandidates).error().display(),
                  "document router returned invalid output: " + message) << text;
    const auto two = decode_decision(decision("chat") + " and " + decision("chat"), kCandidates);
    ASSERT_FALSE(two);
    EXPECT_TRUE(two.error().message().starts_with("trailing characters")) << two.error().message();
}

TEST(DocumentContract, EveryRule) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;  // empty: passes
    };
    const Json create{{"format", "docx"}, {"documentTitle", "周报"}, {"instructions", "写周报"}};
    auto with = [](Json base, const Json& more) {
        base.update(more);
        return base;
    };
    const std::vector<Case> cases{
        {"unready without reply", decision("clarify", {{"ready", false}, {"reply", "  "}}),
         "an unready or clarification decision requires reply"},
        {"ready clarify", decision("clarify", {{"reply", "哪个？"}}), "clarify route cannot be ready"},
        {"low confidence", decision("create", with(create, {{"confidence", 0.64}})),
         "low-confidence decisions must request clarification"},
        {"confidence at the threshold", decision("create", with(create, {{"confidence", 0.65}})), ""},
        {"unready low confidence", decision("clarify", {{"ready", false}, {"reply", "哪个？"}, {"confidence", 0.1}}), ""},
        {"unknown name, even for chat", decision("chat", {{"sourceAttachmentNames", {"z.pdf"}}}),
         "sourceAttachmentNames must exactly match an available attachment"},
        {"read of an image", decision("read", {{"sourceAttachmentNames", {"p.png"}}, {"format", "docx"}}),
         "document operations require file sources; images require model-selected analyze_image or create"},
        {"create from an image", decision("create", with(create, {{"sourceAttachmentNames", {"p.png"}}})), ""},
        {"create without title", decision("create", {{"format", "docx"}, {"instructions", "x"}}),
         "create requires format, documentTitle and instructions"},
        {"unready create without format", decision("create", {{"ready", false}, {"reply", "?"}}),
         "create requires format, documentTitle and instructions"},
        {"ready pdf create", decision("create", with(create, {{"format", "pdf"}})), "creating PDF directly is not supported"},
        {"unready pdf create explains", decision("create", with(create, {{"format", "pdf"}, {"ready", false}, {"reply", "先生成 Word？"}})), ""},
        {"analyze images named twice", decision("analyze_image", {{"sourceAttachmentNames", {"p.png", "q.png", "p.png", "q.png"}}, {"instructions", "识别文字"}}),
         "document router returned invalid output: tool output is invalid"},
        {"analyze five", decision("analyze_image", {{"sourceAttachmentNames", {"p.png", "q.png", "p.png", "q.png", "p.png"}}, {"instructions", "x"}}),
         "analyze_image requires 1-4 image sources, instructions, null format, no file output or PDF parameters"},
        {"analyze to desktop", decision("analyze_image", {{"sourceAttachmentNames", {"p.png"}}, {"instructions", "x"}, {"saveToDesktop", true}}),
         "analyze_image requires 1-4 image sources, instructions, null format, no file output or PDF parameters"},
        {"analyze with format", decision("analyze_image", {{"sourceAttachmentNames", {"p.png"}}, {"instructions", "x"}, {"format", "docx"}}),
         "analyze_image requires 1-4 image sources, instructions, null format, no file output or PDF parameters"},
        {"analyze one", decision("analyze_image", {{"sourceAttachmentNames", {"p.png"}}, {"instructions", "x"}}), ""},
        {"summarize without format", decision("summarize", {{"sourceAttachmentNames", {"a.pdf"}}}),
         "read, summarize and extract require exactly one source and format"},
        {"extract without instructions", decision("extract", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}}),
         "extract requires instructions"},
        {"edit without instructions", decision("edit", {{"sourceAttachmentNames", {"x.docx"}}, {"format", "docx"}}),
         "edit requires one source, format and instructions"},
        {"edit a pdf", decision("edit", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}, {"instructions", "x"}}),
         "editing PDF content directly is not supported"},
        {"merge one", decision("merge_pdf", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}}),
         "merge_pdf requires at least two PDF sources and pdf format"},
        {"merge two", decision("merge_pdf", {{"sourceAttachmentNames", {"a.pdf", "b.pdf"}}, {"format", "pdf"}}), ""},
        {"merge split without ranges", decision("merge_split_pdf", {{"sourceAttachmentNames", {"a.pdf", "b.pdf"}}, {"format", "pdf"}}),
         "merge_split_pdf requires at least two PDF sources, pdf format and pageRanges"},
        {"merge split reversed range", decision("merge_split_pdf", {{"sourceAttachmentNames", {"a.pdf", "b.pdf"}}, {"format", "pdf"}, {"pageRanges", {{{"start", 5}, {"end", 3}}}}}), ""},
        {"split reversed range", decision("split_pdf", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}, {"pageRanges", {{{"start", 5}, {"end", 3}}}}}),
         "page range start cannot exceed end"},
        {"split without format", decision("split_pdf", {{"sourceAttachmentNames", {"a.pdf"}}, {"pageRanges", {1}}}),
         "split_pdf requires one PDF source, pdf format and pageRanges"},
        {"rotate without angle", decision("rotate_pdf", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}}),
         "rotate_pdf requires one PDF source, pdf format and rotationDegrees"},
        {"rotate 90", decision("rotate_pdf", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}, {"rotationDegrees", 90}}), ""},
        // Past the contract, the output schema refuses what the audit row would refuse.
        {"rotate 45", decision("rotate_pdf", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}, {"rotationDegrees", 45}}),
         "document router returned invalid output: tool output is invalid"},
        {"merge a name twice", decision("merge_pdf", {{"sourceAttachmentNames", {"a.pdf", "a.pdf"}}, {"format", "pdf"}}),
         "document router returned invalid output: tool output is invalid"},
        {"page 0", decision("split_pdf", {{"sourceAttachmentNames", {"a.pdf"}}, {"format", "pdf"}, {"pageRanges", {0}}}),
         "document router returned invalid output: tool output is invalid"},
    };
    for (const Case& c : cases) {
        const auto got = decode_decision(c.text, kCandidates);
        if (c.message.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error().display();
        } else if (c.message.starts_with("document router")) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().display().starts_with(c.message)) << c.name << ": " << got.error().display();
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().display(), "document router returned invalid output: " + c.message) << c.name;
        }
    }
}

TEST(DocumentContract, ScopeRankChoosesTheKindsOfASharedName) {
    const std::string split = decision("split_pdf", {{"sourceAttachmentNames", {"s"}}, {"format", "pdf"}, {"pageRanges", {1}}});
    EXPECT_TRUE(decode_decision(split, std::vector{candidate("s", "image", "quoted"), candidate("s", "file", "current")}));
    EXPECT_FALSE(decode_decision(split, std::vector{candidate("s", "file", "quoted"), candidate("s", "image", "current")}));
    // Two current candidates of one name both count; history and library rank alike.
    EXPECT_FALSE(decode_decision(split, std::vector{candidate("s", "file"), candidate("s", "image")}));
    EXPECT_FALSE(decode_decision(split, std::vector{candidate("s", "file", "history"), candidate("s", "image", "library")}));
}

TEST(DocumentContract, ResponseTextPlaces) {
    EXPECT_EQ(document_agent::response_text(Json{{"output_text", " "}, {"text", 3}, {"content", " 答 "}}), "答");
    EXPECT_EQ(document_agent::response_text(
                  Json{{"response", {{"choices", {{{"message", {{"content", "深"}}}}}}}}}),
              "深");
    EXPECT_EQ(document_agent::response_text(Json{{"text", ""}}), std::nullopt);
}

TEST(DocumentRouteTool, DefinitionRegistersAndItsSchemasHoldTheirLimits) {
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_tool(document_agent::document_route_definition()));
    const ToolDefinition d = document_agent::document_route_definition();
    EXPECT_EQ(d.id, "nuvra.document_route");
    EXPECT_EQ(d.execution.timeout_ms, 1'200'000u);
    const auto valid = [](const Json& schema, const Json& value) { return bool(tool_registry::validate_json(schema, value)); };
    const Json attachment{{"name", "a"}, {"kind", "file"}, {"mimeType", nullptr}, {"scope", "current"}};
    const Json input{{"prompt", "p"}, {"memoryContext", nullptr}, {"history", {1, "x", Json::object()}}, {"attachments", {attachment}}};
    EXPECT_TRUE(valid(d.input_schema, input));
    Json extra = input;
    extra["extra"] = 1;
    EXPECT_FALSE(valid(d.input_schema, extra));
    Json audio = input;
    audio["attachments"][0]["kind"] = "audio";
    EXPECT_FALSE(valid(d.input_schema, audio));

    auto out = json_record::to_value(DocumentRouteDecision{.route = DocumentRoute::SplitPdf, .page_ranges = {{3, 1}}});
    EXPECT_TRUE(valid(d.output_schema, out));
    out["pageRanges"] = Json::array();
    for (int i = 0; i < 21; ++i) out["pageRanges"].push_back({{"start", 1}, {"end", 1}});
    EXPECT_FALSE(valid(d.output_schema, out));
    out["pageRanges"].erase(0);
    EXPECT_TRUE(valid(d.output_schema, out));
    out["rotationDegrees"] = 0;
    EXPECT_FALSE(valid(d.output_schema, out));
    out["rotationDegrees"] = nullptr;
    out["format"] = "doc";
    EXPECT_FALSE(valid(d.output_schema, out));
}

}  // namespace
}  // namespace nuvra
