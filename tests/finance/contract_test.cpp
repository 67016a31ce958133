// The finance route records as the page and the model write them, and the route tool's definition with
// the limits of its two schemas.

#include <gtest/gtest.h>

#include "experts/finance/finance_agent.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace fa = finance_agent;

Json draft() {
    return Json{
        {"scenario", "对账"},      {"problemSummary", "摘要"}, {"goalSummary", "目标"},
        {"methodSteps", {"核对"}}, {"applicability", "通用"},  {"platform", nullptr},
        {"industry", nullptr},     {"category", nullptr},      {"knowledgeCategories", Json::array()}};
}

Json patched(Json base, const Json& patch) {
    base.update(patch);
    return base;
}

// "ok" or the reader's message.
template <class T>
std::string read_value(const Json& value) {
    auto read = json_record::from_value<T>(value);
    return read ? "ok" : read.error();
}

std::string read_text(const std::string& text) {
    auto read = fa::read_decision(text);
    return read ? "ok" : read.error();
}

TEST(FinanceRecords, RequestAndAttachmentReaderTable) {
    const Json file{{"name", "a.xlsx"}, {"kind", "file"}, {"scope", "current"}};
    struct Case {
        const char* what;
        Json value;
        std::string expected;  // "ok" or the start of the error
    };
    const std::vector<Case> cases = {
        {"prompt alone", {{"prompt", "p"}}, "ok"},
        {"prompt missing", {{"history", Json::array()}}, "missing field `prompt`"},
        {"history null", {{"prompt", "p"}, {"history", nullptr}}, "invalid type: null"},
        {"history items of any shape",
         {{"prompt", "p"}, {"history", {1, "x", nullptr, {{"role", "system"}}}}},
         "ok"},
        {"inventory flag null", {{"prompt", "p"}, {"fileInventoryComplete", nullptr}}, "invalid type: null"},
        {"page keys skipped", {{"prompt", "p"}, {"quotedMessageId", "m1"}, {"attachments", {file}}}, "ok"},
        {"five values", Json::array({"p", Json::array(), Json::array(), nullptr, nullptr}), "ok"},
        {"four values", Json::array({"p", Json::array(), Json::array(), nullptr}), "invalid length 4"},
        {"seven values", Json::array({"p", Json::array(), Json::array(), nullptr, nullptr, false, 1}),
         "invalid length 7"},
        {"size -1",
         {{"prompt", "p"}, {"attachments", {patched(file, {{"sizeBytes", -1}})}}},
         "invalid value"},
        {"size 1.5",
         {{"prompt", "p"}, {"attachments", {patched(file, {{"sizeBytes", 1.5}})}}},
         "invalid type"},
        {"scope missing",
         {{"prompt", "p"}, {"attachments", {{{"name", "a"}, {"kind", "file"}}}}},
         "missing field `scope`"},
        {"audio kind is read",
         {{"prompt", "p"}, {"attachments", {patched(file, {{"kind", "audio"}})}}},
         "ok"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(read_value<FinanceAgentRequest>(c.value).starts_with(c.expected))
            << c.what << ": " << read_value<FinanceAgentRequest>(c.value);

    const auto five = json_record::from_value<FinanceAgentRequest>(
        Json::array({"p", Json::array(), Json::array(), "m", nullptr}));
    ASSERT_TRUE(five);
    EXPECT_EQ(five->memory_context, "m");
    EXPECT_FALSE(five->file_inventory_complete);
}

TEST(FinanceRecords, RequestWritesItsSixKeysAndDropsThePagesOwn) {
    const Json sent{
        {"prompt", "p"},
        {"extra", 1},
        {"attachments", {{{"name", "a"}, {"kind", "file"}, {"scope", "current"}, {"fileId", "f1"}}}}};
    auto request = json_record::from_value<FinanceAgentRequest>(sent);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(
        json_record::to_text(*request),
        R"({"prompt":"p","history":[],"attachments":[{"name":"a","kind":"file","mimeType":null,"scope":"current",)"
        R"("sizeBytes":null,"resourceKey":null}],"memoryContext":null,"taskContext":null,"fileInventoryComplete":false})");
}

TEST(FinanceRecords, DecisionReaderTable) {
    const std::string base = R"("route":"chat","sourceType":"none","confidence":0.9)";
    const auto with = [&](const std::string& more) { return "{" + base + "," + more + "}"; };
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // "ok" or the start of the error
    };
    const std::vector<Case> cases = {
        {"three required keys", "{" + base + "}", "ok"},
        {"sourceType missing", R"({"route":"chat","confidence":1})", "missing field `sourceType`"},
        {"route first in declared order", R"({"sourceType":"none"})", "missing field `route`"},
        {"capital key is unknown", R"({"Route":"chat","sourceType":"none","confidence":1})",
         "missing field `route`"},
        {"capital value", R"({"route":"Chat","sourceType":"none","confidence":1})", "unknown variant `Chat`"},
        {"unknown key skipped", with(R"("mood":{"deep":[1,null]})"), "ok"},
        {"analysisAction null", with(R"("analysisAction":null)"), "ok"},
        {"analysisAction empty", with(R"("analysisAction":"")"), "unknown variant ``"},
        {"needsWeb null", with(R"("needsWeb":null)"), "invalid type: null"},
        {"contextScopes null", with(R"("contextScopes":null)"), "invalid type: null"},
        {"scope outside three", with(R"("contextScopes":["tasks","memory"])"), "unknown variant `memory`"},
        {"duplicate key", with(R"("confidence":0.8)"), "duplicate field `confidence`"},
        {"malformed draft", with(R"("experienceDraft":{"scenario":})"), "expected value"},
        {"confidence as text", R"({"route":"chat","sourceType":"none","confidence":"0.9"})",
         "invalid type: string"},
        {"routerModel null", with(R"("routerModel":null)"), "invalid type: null"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(read_text(c.text).starts_with(c.expected)) << c.what << ": " << read_text(c.text);
}

TEST(FinanceRecords, DecisionDefaultsKeptValuesAndTolerantDraft) {
    const auto minimal = fa::read_decision(R"({"route":"clarify","sourceType":"none","confidence":1})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->confidence, 1.0);
    EXPECT_EQ(*minimal, (FinanceRouteDecision{.route = FinanceRoute::Clarify, .confidence = 1.0}));

    const auto read = fa::read_decision(
        R"({"route":"chat","sourceType":"none","confidence":1.5,"contextScopes":["tasks","tasks"],)"
        R"("appliedContextScopes":["documents"],"memoryApplied":true,"routerModel":"m"})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->confidence, 1.5);
    EXPECT_EQ(read->context_scopes, (std::vector{FinanceContextScope::Tasks, FinanceContextScope::Tasks}));
    EXPECT_EQ(read->applied_context_scopes, std::vector{FinanceContextScope::Documents});
    EXPECT_TRUE(read->memory_applied);

    // A draft that does not read as a draft is dropped; a valid one is kept.
    Json without_scenario = draft();
    without_scenario.erase("scenario");
    for (const Json& bad : {Json("文字"), Json(3), Json::object(), without_scenario}) {
        const auto decision = fa::read_decision(Json{
            {"route", "chat"},
            {"sourceType", "none"},
            {"confidence", 1},
            {"experienceDraft", bad}}.dump());
        ASSERT_TRUE(decision) << bad.dump() << ": " << decision.error();
        EXPECT_FALSE(decision->experience_draft) << bad.dump();
    }
    const auto kept = fa::read_decision(Json{
        {"route", "chat"},
        {"sourceType", "none"},
        {"confidence", 1},
        {"experienceDraft", draft()}}.dump());
    ASSERT_TRUE(kept && kept->experience_draft);
    EXPECT_EQ(kept->experience_draft->scenario, "对账");
}

TEST(FinanceRecords, DecisionWritesAll29KeysInDeclaredOrder) {
    const std::string text = json_record::to_text(FinanceRouteDecision{});
    EXPECT_EQ(
        text,
        R"({"route":"chat","needsContext":false,"needsMemory":false,"contextScopes":[],"appliedContextScopes":[],)"
        R"("memoryApplied":false,"needsKnowledge":false,"needsWeb":false,"sourceType":"none","needsVision":false,)"
        R"("analysisAction":null,"documentAction":null,"officeFormats":[],"saveToDesktop":false,)"
        R"("sourceAttachmentName":null,"deleteTargetKeys":[],"needsFileInventory":false,"deleteNoMatches":false,)"
        R"("useReferencedContent":false,"documentTitle":null,"fragmentQuery":null,"searchQuery":null,"apiUrl":null,)"
        R"("targetUrl":null,"browserGoal":null,"confidence":0.0,"reply":null,"routerModel":"","experienceDraft":null})");
}

// ---------------------------------------------------------------- the route tool

// A decision that meets the output schema: every required key.
Json schema_decision() {
    return Json::parse(json_record::to_text(FinanceRouteDecision{.confidence = 0.9, .reply = "你好"}));
}

Json schema_request() {
    return Json{{"prompt", "p"},
                {"history", Json::array()},
                {"attachments", Json::array()},
                {"memoryContext", nullptr},
                {"taskContext", nullptr},
                {"fileInventoryComplete", false}};
}

Json attachment() {
    return Json{{"name", "a.xlsx"}, {"kind", "file"}, {"mimeType", nullptr}, {"scope", "current"}};
}

TEST(FinanceRouteTool, DefinitionRegistersOnce) {
    ToolRegistry registry;
    const ToolDefinition definition = fa::finance_route_definition();
    EXPECT_EQ(definition.id, "nuvra.finance_route");
    EXPECT_EQ(definition.name, "财务专家语义路由");
    EXPECT_EQ(definition.module, "nuvra-finance-agent");
    EXPECT_EQ(definition.permissions, std::vector<std::string>{"cloud.nuvra"});
    EXPECT_EQ(definition.execution.timeout_ms, 1'200'000u);
    EXPECT_EQ(definition.execution.max_concurrency, 4u);
    EXPECT_EQ(definition.execution.retry.max_attempts, 1u);
    EXPECT_EQ(definition.output_schema["properties"]["experienceDraft"], experience::draft_schema());
    ASSERT_TRUE(registry.register_tool(definition));
    auto again = registry.register_tool(fa::finance_route_definition());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "tool is already registered: nuvra.finance_route");
}

TEST(FinanceRouteTool, InputSchemaLimits) {
    const Json schema = fa::finance_route_definition().input_schema;
    const auto changed = [](auto change) {
        Json request = schema_request();
        change(request);
        return request;
    };
    const auto with_attachment = [&](auto change) {
        return changed([&](Json& r) {
            Json a = attachment();
            change(a);
            r["attachments"] = Json::array({a});
        });
    };
    std::string chinese;
    for (int i = 0; i < 4000; ++i) chinese += "税";
    const std::vector<std::pair<const char*, Json>> pass = {
        {"4000 Chinese characters", changed([&](Json& r) { r["prompt"] = chinese; })},
        {"1000 attachments",
         changed([](Json& r) { r["attachments"] = Json(std::vector<Json>(1000, attachment())); })},
        {"size null", with_attachment([](Json& a) { a["sizeBytes"] = nullptr; })},
        {"history of any kind", changed([](Json& r) {
             r["history"] = {Json::object(), "x", 3};
         })},
    };
    const std::vector<std::pair<const char*, Json>> refused = {
        {"4001 characters", changed([&](Json& r) { r["prompt"] = chinese + "税"; })},
        {"empty prompt", changed([](Json& r) { r["prompt"] = ""; })},
        {"1001 attachments",
         changed([](Json& r) { r["attachments"] = Json(std::vector<Json>(1001, attachment())); })},
        {"audio", with_attachment([](Json& a) { a["kind"] = "audio"; })},
        {"scope outside six", with_attachment([](Json& a) { a["scope"] = "trash"; })},
        {"negative size", with_attachment([](Json& a) { a["sizeBytes"] = -1; })},
        {"resource key of 101", with_attachment([](Json& a) { a["resourceKey"] = std::string(101, 'k'); })},
        {"foreign attachment key", with_attachment([](Json& a) { a["fileId"] = "f"; })},
        {"no taskContext", changed([](Json& r) { r.erase("taskContext"); })},
    };
    for (const auto& [what, value] : pass) EXPECT_TRUE(tool_registry::validate_json(schema, value)) << what;
    for (const auto& [what, value] : refused)
        EXPECT_FALSE(tool_registry::validate_json(schema, value)) << what;
}

TEST(FinanceRouteTool, OutputSchemaLimits) {
    const Json schema = fa::finance_route_definition().output_schema;
    const auto changed = [](auto change) {
        Json decision = schema_decision();
        change(decision);
        return decision;
    };
    const auto keys = [](std::size_t n) {
        Json out = Json::array();
        for (std::size_t i = 0; i < n; ++i) out.push_back("file-" + std::to_string(i));
        return out;
    };
    Json missing_draft_key = draft();
    missing_draft_key.erase("category");
    const std::vector<std::pair<const char*, Json>> pass = {
        {"as written", schema_decision()},
        {"no applied scopes nor memoryApplied",
         changed([](Json& d) { d.erase("appliedContextScopes"), d.erase("memoryApplied"); })},
        {"confidence 0", changed([](Json& d) { d["confidence"] = 0; })},
        {"confidence 1", changed([](Json& d) { d["confidence"] = 1; })},
        {"500 delete keys", changed([&](Json& d) { d["deleteTargetKeys"] = keys(500); })},
        {"two formats", changed([](Json& d) {
             d["officeFormats"] = {"docx", "xlsx"};
         })},
        {"a draft", changed([](Json& d) { d["experienceDraft"] = draft(); })},
    };
    const std::vector<std::pair<const char*, Json>> refused = {
        {"no reply", changed([](Json& d) { d.erase("reply"); })},
        {"confidence 1.5", changed([](Json& d) { d["confidence"] = 1.5; })},
        {"route null", changed([](Json& d) { d["route"] = nullptr; })},
        {"sourceType null", changed([](Json& d) { d["sourceType"] = nullptr; })},
        {"repeated scope", changed([](Json& d) {
             d["contextScopes"] = {"tasks", "tasks"};
         })},
        {"501 delete keys", changed([&](Json& d) { d["deleteTargetKeys"] = keys(501); })},
        {"repeated delete key", changed([](Json& d) {
             d["deleteTargetKeys"] = {"k", "k"};
         })},
        {"empty delete key", changed([](Json& d) { d["deleteTargetKeys"] = {""}; })},
        {"delete key of 101", changed([](Json& d) { d["deleteTargetKeys"] = {std::string(101, 'k')}; })},
        {"pdf", changed([](Json& d) {
             d["officeFormats"] = {"docx", "pdf"};
         })},
        {"draft without a key", changed([&](Json& d) { d["experienceDraft"] = missing_draft_key; })},
        {"routerModel null", changed([](Json& d) { d["routerModel"] = nullptr; })},
    };
    for (const auto& [what, value] : pass) EXPECT_TRUE(tool_registry::validate_json(schema, value)) << what;
    for (const auto& [what, value] : refused)
        EXPECT_FALSE(tool_registry::validate_json(schema, value)) << what;
    // analysisAction and documentAction take null as well as their values.
    EXPECT_TRUE(tool_registry::validate_json(
        schema, changed([](Json& d) { d["analysisAction"] = "forecast", d["documentAction"] = nullptr; })));
}

}  // namespace
}  // namespace nuvra
