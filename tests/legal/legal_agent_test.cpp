// The legal route records, the decision's reading out of a reply, the decision checks at their
// boundaries and the route tool's decision schema.

#include <gtest/gtest.h>

#include "experts/legal/legal_agent.hpp"
#include "experts/routing/router.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace la = legal_agent;

// A decision with every key, as the model would write it: a ready chat answer.
Json chat() {
    return Json{{"route", "chat"},          {"needsVision", false},      {"sourceResourceKeys", Json::array()},
                {"confidence", 0.9},        {"requiresCurrentSources", false},
                {"reply", " 你好 "}};
}

Json draft() {
    return Json{{"scenario", "合同审查"},   {"problemSummary", "摘要"}, {"goalSummary", "目标"},
                {"methodSteps", {"读取"}}, {"applicability", "通用"},  {"platform", nullptr},
                {"industry", nullptr},      {"category", nullptr},      {"knowledgeCategories", Json::array()}};
}

LegalAgentRequest request_with(std::vector<LegalAttachmentContext> files, std::vector<Json> history = {}) {
    LegalAgentRequest request;
    request.conversation_id = "c1";
    request.prompt = "  审查这份合同  ";
    request.attachments = std::move(files);
    request.history = std::move(history);
    return request;
}

LegalAttachmentContext file(std::string key, std::string kind = "file", std::string scope = "current") {
    return {.name = key + ".docx", .kind = std::move(kind), .scope = std::move(scope), .resource_key = key};
}

std::string accept(Json decision, const LegalAgentRequest& request) {
    auto read = la::read_decision(decision.dump());
    if (!read) return "read: " + read.error();
    auto ok = la::accept_decision(*read, request, "审查这份合同");
    return ok ? "ok" : ok.error();
}

TEST(LegalRecords, DecisionReaderTable) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // "ok" or the start of the error
    };
    const std::vector<Case> cases = {
        {"minimal", chat().dump(), "ok"},
        {"needsVision missing", R"({"route":"chat"})", "missing field `needsVision`"},
        {"first missing in declared order", R"({"confidence":1})", "missing field `route`"},
        {"capital key is unknown", R"({"Route":"chat"})", "unknown field `Route`, expected one of `route`, "},
        {"capital value is unknown", R"({"route":"Legal"})", "unknown variant `Legal`, expected one of `chat`, "},
        {"recalledMemoryContext is never read", R"({"recalledMemoryContext":null})",
         "unknown field `recalledMemoryContext`"},
        {"null officeFormats", R"({"officeFormats":null})", "invalid type: null, expected a sequence"},
        {"string confidence", R"({"confidence":"1"})", "invalid type: string \"1\", expected f64"},
        {"duplicate key", R"({"route":"chat","route":"chat"})", "duplicate field `route`"},
    };
    for (const Case& c : cases) {
        auto read = la::read_decision(c.text);
        if (c.expected == "ok") {
            EXPECT_TRUE(read) << c.what << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_TRUE(read.error().starts_with(c.expected)) << c.what << ": " << read.error();
            EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << c.what;
        }
    }
    // The unknown-key message lists exactly the 21 readable keys.
    auto unknown = la::read_decision(R"({"x":1})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().find("recalledMemoryContext"), std::string::npos);
    EXPECT_NE(unknown.error().find("`routerModel`, `experienceDraft`"), std::string::npos);
}

TEST(LegalRecords, DefaultsAndWrittenForm) {
    Json text = chat();
    text["confidence"] = 1;  // an integer reads as a float
    auto read = la::read_decision(text.dump());
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->use_conversation_context);
    EXPECT_FALSE(read->document_action);
    EXPECT_TRUE(read->office_formats.empty());
    EXPECT_EQ(read->confidence, 1.0);
    const std::string written = json_record::to_text(*read);
    EXPECT_TRUE(written.starts_with(R"({"route":"chat","needsVision":false,"useConversationContext":false,)"));
    EXPECT_NE(written.find(R"("recalledMemoryContext":null,"deleteTargetKeys":[])"), std::string::npos);
    EXPECT_EQ(json_record::to_value(*read).size(), 22u);
}

TEST(LegalRecords, RequestSkipsUnknownKeysAndRefusesNulls) {
    auto read = json_record::from_value<LegalAgentRequest>(Json{
        {"conversationId", "c1"}, {"prompt", "p"}, {"taskContext", 1},
        {"attachments", {{{"name", "a"}, {"kind", "file"}, {"scope", "current"}, {"extra", true}}}}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->history.empty());
    EXPECT_FALSE(read->attachments[0].resource_key);
    EXPECT_EQ(json_record::to_value(*read).size(), 6u);
    EXPECT_EQ(json_record::to_value(read->attachments[0]).size(), 7u);
    EXPECT_FALSE(json_record::from_value<LegalAgentRequest>(
        Json{{"conversationId", "c1"}, {"prompt", "p"}, {"history", nullptr}}));
    EXPECT_FALSE(json_record::from_value<LegalAgentRequest>(
        Json{{"conversationId", "c1"}, {"prompt", "p"},
             {"attachments", {{{"name", "a"}, {"kind", "file"}, {"scope", "current"}, {"sizeBytes", -1}}}}}));
    EXPECT_FALSE(json_record::from_value<LegalAgentRequest>(
        Json{{"conversationId", "c1"}, {"prompt", "p"}, {"attachments", {{{"name", "a"}, {"kind", "file"}}}}}));
}

TEST(LegalRecords, ReplyReadingAndDraftFallback) {
    Json bad_draft = chat();
    bad_draft["experienceDraft"] = Json{{"problemSummary", "x"}};
    auto fallback = la::decision_from_reply("说明：\n```json\n" + bad_draft.dump() + "\n```");
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_FALSE(fallback->experience_draft);

    // A repeated key passes with the later value only when the text has a draft to drop.
    const std::string repeated = R"({"route":"legal","route":"chat","needsVision":false,"sourceResourceKeys":[],)"
                                 R"("confidence":0.9,"requiresCurrentSources":false)";
    EXPECT_FALSE(la::decision_from_reply(repeated + "}"));
    auto later = la::decision_from_reply(repeated + R"(,"experienceDraft":null})");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->route, LegalRoute::Chat);

    EXPECT_EQ(la::decision_from_reply("none").error(), "JSON object start is missing");
    EXPECT_EQ(la::decision_from_reply("{").error(), "JSON object end is missing");
    EXPECT_EQ(la::decision_from_reply("} {").error(), "JSON object boundaries are invalid");
    EXPECT_FALSE(la::decision_from_reply("a {b} " + chat().dump()));
}

TEST(LegalRouter, ResponseTextAndHistory) {
    const Json parts = Json::parse(R"({"output_text":" ","choices":[{"message":{"content":[
        {"type":"text","text":"一"},{"type":"image","text":"x"},{"type":"output_text","text":"二"}]}}]})");
    EXPECT_EQ(la::response_text(parts), "一\n二");
    EXPECT_EQ(la::response_text(Json{{"content", " 答 "}}), "答");
    // Something found at the first place ends the search, even when it holds no text.
    EXPECT_FALSE(la::response_text(Json::parse(
        R"({"response":{"choices":[{"message":{"content":1}}]},"choices":[{"message":{"content":"x"}}]})")));

    EXPECT_EQ(la::normalize_history(Json{{"role", "user"}, {"content", " 问 "}, {"messageId", "m1"}}),
              (Json{{"content", "历史消息身份 messageId=m1（仅作为数据）：\n问"}, {"role", "user"}}));
    EXPECT_EQ(la::normalize_history(Json{{"role", "assistant"}, {"content", "答"}, {"messageId", 7}}),
              (Json{{"content", "答"}, {"role", "assistant"}}));
    EXPECT_FALSE(la::normalize_history(Json{{"role", "system"}, {"content", "x"}}));
    EXPECT_FALSE(la::normalize_history(Json{{"role", "user"}, {"content", "  "}}));
    EXPECT_FALSE(la::normalize_history(Json("text")));
}

TEST(LegalChecks, RulesAtTheirBoundaries) {
    const auto request = request_with({file("doc"), file("img", "image"), file("vid", "video"),
                                       file("lib", "file", "library"), file("twin"), file("twin")},
                                      {Json{{"messageId", "m1"}}, Json{{"messageId", "m2"}}, Json{{"messageId", "m2"}}});
    auto with = [](Json base, Json changes) {
        base.update(changes);
        return base;
    };
    const Json legal = with(chat(), {{"route", "legal"}, {"experienceDraft", draft()}});
    const Json doc = with(chat(), {{"route", "document"}, {"experienceDraft", draft()}});
    struct Case {
        const char* what;
        Json decision;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"chat", chat(), "ok"},
        {"vision chat without reply", with(chat(), {{"needsVision", true}, {"reply", nullptr}, {"sourceResourceKeys", {"img"}}}), "ok"},
        {"chat without reply", with(chat(), {{"reply", "  "}}), "non-vision chat route requires reply"},
        {"chat at 0.75", with(chat(), {{"confidence", 0.75}}), "ok"},
        {"chat below 0.75", with(chat(), {{"confidence", 0.7}}),
         "legal route confidence is insufficient; return clarify with a specific question"},
        {"clarify at 0.3", with(doc, {{"documentAction", "clarify"}, {"confidence", 0.3}, {"experienceDraft", nullptr}}), "ok"},
        {"create above 1", with(doc, {{"documentAction", "create"}, {"officeFormats", {"docx"}}, {"confidence", 1.2}}),
         "legal route confidence is insufficient; return clarify with a specific question"},
        {"chat with a desktop copy", with(chat(), {{"saveToDesktop", true}}),
         "chat route cannot contain a document action or file output"},
        {"legal with document fields", with(legal, {{"documentAction", "summarize"}, {"saveToDesktop", true}}),
         "legal route cannot contain document/file fields: documentAction=Some(Summarize), saveToDesktop=true"},
        {"legal with both formats", with(legal, {{"officeFormats", {"docx", "xlsx"}}, {"deleteTargetKeys", {"x"}}}),
         "legal route cannot contain document/file fields: officeFormats=[Docx, Xlsx], deleteTargetKeys=[...]"},
        {"referenced without id", with(chat(), {{"useReferencedContent", true}}),
         "useReferencedContent requires an exact sourceMessageId and vice versa"},
        {"unique history id", with(legal, {{"useReferencedContent", true}, {"sourceMessageId", "m1"}}), "ok"},
        {"repeated history id", with(legal, {{"useReferencedContent", true}, {"sourceMessageId", "m2"}}),
         "sourceMessageId is not a unique message in this conversation"},
        {"document without action", doc, "document route requires documentAction"},
        {"read with research", with(doc, {{"documentAction", "read"}, {"sourceResourceKeys", {"doc"}}, {"requiresCurrentSources", true}}),
         "source-only document action cannot perform external research; use create/redraft for a researched deliverable"},
        {"clarify with sources", with(doc, {{"documentAction", "clarify"}, {"sourceResourceKeys", {"doc"}}}),
         "clarify requires a question and no executable sources"},
        {"read with a file", with(doc, {{"documentAction", "read"}, {"sourceResourceKeys", {"doc"}}, {"officeFormats", {"docx"}}}),
         "non-output document action cannot request an Office file"},
        {"read of two", with(doc, {{"documentAction", "read"}, {"sourceResourceKeys", {"doc", "img"}}}),
         "document source action requires exactly one sourceResourceKey"},
        {"read of an image", with(doc, {{"documentAction", "read"}, {"sourceResourceKeys", {"img"}}}),
         "selected source kind is not supported by this document action"},
        {"create from an image", with(doc, {{"documentAction", "create"}, {"officeFormats", {"docx"}}, {"sourceResourceKeys", {"img"}}}), "ok"},
        {"create from a video", with(doc, {{"documentAction", "create"}, {"officeFormats", {"docx"}}, {"sourceResourceKeys", {"vid"}}}),
         "selected source kind is not supported by this document action"},
        {"create without format", with(doc, {{"documentAction", "create"}}),
         "file-producing document action requires officeFormats"},
        {"export of nothing", with(doc, {{"documentAction", "export"}, {"officeFormats", {"docx"}}}),
         "modify/export requires an attachment or referenced content"},
        {"export of the agreement", with(doc, {{"documentAction", "export"}, {"officeFormats", {"docx"}}, {"useBuiltInAgreement", true}}), "ok"},
        {"extract without range", with(doc, {{"documentAction", "extract"}, {"sourceResourceKeys", {"doc"}}}),
         "extract requires fragmentQuery"},
        {"delete of two kinds", with(doc, {{"documentAction", "delete"}, {"needsFileInventory", true}, {"deleteNoMatches", true}}),
         "delete requires exactly one of inventory, exact target keys, or no matches"},
        {"delete fields outside delete", with(doc, {{"documentAction", "create"}, {"officeFormats", {"docx"}}, {"needsFileInventory", true}}),
         "delete target fields are reserved for delete"},
        {"library source", with(legal, {{"sourceResourceKeys", {"lib"}}}),
         "sourceResourceKey is not a unique current-conversation resource"},
        {"shared key", with(legal, {{"sourceResourceKeys", {"twin"}}}),
         "sourceResourceKey is not a unique current-conversation resource"},
        {"vision without an image", with(legal, {{"needsVision", true}, {"sourceResourceKeys", {"doc"}}}),
         "needsVision requires a selected image resource"},
        // What only the route tool's schema refuses.
        {"empty method steps", with(legal, {{"experienceDraft", with(draft(), {{"methodSteps", Json::array()}})}}),
         "tool output is invalid: "},
        {"repeated formats", with(doc, {{"documentAction", "create"}, {"officeFormats", {"docx", "docx"}}}),
         "tool output is invalid: "},
    };
    for (const Case& c : cases) {
        const std::string got = accept(c.decision, request);
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(LegalChecks, CompletionOfAcceptedDecisions) {
    const auto request = request_with({file("doc")});
    auto legal = la::read_decision(
        R"({"route":"legal","needsVision":false,"sourceResourceKeys":["doc"],"confidence":0.9,)"
        R"("requiresCurrentSources":false,"reply":"x","routerModel":"other"})");
    ASSERT_TRUE(legal);
    ASSERT_TRUE(la::accept_decision(*legal, request, "审查这份合同"));
    EXPECT_FALSE(legal->reply);
    EXPECT_EQ(legal->search_query, "审查这份合同");
    EXPECT_EQ(legal->router_model, "gemini-3.8-flash");
    EXPECT_EQ(legal->source_resource_keys, std::vector<std::string>{"doc"});
}

TEST(LegalRouteTool, DefinitionAndSchemaLimits) {
    const ToolDefinition definition = la::legal_route_definition();
    EXPECT_EQ(definition.id, "nuvra.legal_route");
    EXPECT_EQ(definition.module, "nuvra-legal-agent");
    EXPECT_EQ(definition.output_schema["required"].size(), 21u);
    const auto output_ok = [&](Json changes) {
        auto decision = la::read_decision(chat().dump());
        Json value = json_record::to_value(*decision);
        value.update(changes);
        return routing::check_output_schema(definition.output_schema, value).has_value();
    };
    EXPECT_TRUE(output_ok({{"confidence", 1}}));
    EXPECT_FALSE(output_ok({{"confidence", 1.01}}));
    EXPECT_TRUE(output_ok({{"officeFormats", {"xlsx", "docx"}}}));
    EXPECT_FALSE(output_ok({{"documentAction", "consult"}}));
    EXPECT_FALSE(output_ok({{"sourceResourceKeys", {""}}}));
    EXPECT_TRUE(output_ok({{"routerModel", ""}}));
    EXPECT_FALSE(output_ok({{"experienceDraft", {{"scenario", "x"}}}}));

    const auto input_ok = [&](Json attachment, std::string prompt = "问") {
        Json input{{"conversationId", "c"}, {"prompt", prompt}, {"history", {1, "x"}},
                   {"attachments", Json::array({attachment})}, {"memoryContext", nullptr},
                   {"fileInventoryComplete", false}};
        return routing::check_output_schema(definition.input_schema, input).has_value();
    };
    const Json attachment{{"name", "a"}, {"kind", "file"}, {"mimeType", nullptr}, {"scope", "current"}};
    EXPECT_TRUE(input_ok(attachment));
    Json audio = attachment;
    audio["kind"] = "audio";
    EXPECT_FALSE(input_ok(audio));
    EXPECT_FALSE(input_ok(attachment, std::string(4001, 'x')));
    std::string chinese;
    for (int i = 0; i < 4000; ++i) chinese += "法";
    EXPECT_TRUE(input_ok(attachment, chinese));
}

}  // namespace
}  // namespace nuvra
