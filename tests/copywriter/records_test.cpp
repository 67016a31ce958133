// The copywriter's records: the route request the page sends, and the decision the model answers with,
// read strictly and written with every key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/copywriter/decision.hpp"
#include "experts/copywriter/errors.hpp"
#include "experts/copywriter/route_request.hpp"

namespace nuvra {
namespace {

using json_record::Json;

template <class T>
std::string read_error(std::string_view text) {
    auto read = json_record::from_text<T>(text);
    return read ? std::string("(read)") : read.error();
}

std::string decision_error(std::string_view text) {
    auto read = copywriter_agent::read_decision(text);
    return read ? std::string("(read)") : read.error();
}

// ------------------------------------------------------------------------------------------ request

TEST(CopywriterRouteRequestTest, ReaderTable) {
    struct Case {
        const char* json;
        const char* error;  // a fragment of the reader's message, or nullptr when it reads
    };
    const std::vector<Case> cases{
        {R"({"prompt":"hi"})", nullptr},
        {R"({"prompt":"hi","memoryContext":null,"history":[],"attachments":[],"fileInventoryComplete":true})", nullptr},
        {R"({"prompt":"hi","extra":{"deep":[1]},"stage":"route"})", nullptr},
        {R"(["hi"])", nullptr},
        {R"(["hi",null,[["m1","user","c"]],[["a","image",null,"current",null]],true])", nullptr},
        {R"(["hi",null,[],[["a","image",null,"current"]]])", "invalid length 4"},
        {R"({})", "missing field `prompt`"},
        {R"({"prompt":null})", "invalid type: null, expected a string"},
        {R"({"prompt":7})", "invalid type: integer `7`"},
        {R"({"prompt":"hi","history":null})", "invalid type: null, expected a sequence"},
        {R"({"prompt":"hi","attachments":null})", "invalid type: null, expected a sequence"},
        {R"({"prompt":"hi","fileInventoryComplete":null})", "invalid type: null, expected a boolean"},
        {R"({"prompt":"hi","memoryContext":5})", "invalid type: integer `5`"},
        {R"({"prompt":"hi","prompt":"again"})", "duplicate field `prompt`"},
        {R"("hi")", "invalid type: string \"hi\", expected struct CopywriterRouteRequest"},
        {R"({"prompt":"hi","history":[{"messageId":"m","role":"user"}]})", "missing field `content`"},
        {R"({"prompt":"hi","history":[{"messageId":"m","role":null,"content":""}]})", "invalid type: null"},
        {R"({"prompt":"hi","history":[{"messageId":"m","role":"system","content":"","id":1}]})", nullptr},
        {R"({"prompt":"hi","attachments":[{"name":"a","kind":"pdf","scope":"web"}]})", nullptr},
        {R"({"prompt":"hi","attachments":[{"name":"a","kind":"image"}]})", "missing field `scope`"},
        {R"({"prompt":"hi","attachments":[{"name":"a","kind":null,"scope":"current"}]})", "invalid type: null"},
        {R"({"prompt":"hi","attachments":[{"name":"a","name":"b","kind":"image","scope":"current"}]})",
         "duplicate field `name`"},
    };
    for (const Case& c : cases) {
        const std::string error = read_error<CopywriterRouteRequest>(c.json);
        if (c.error == nullptr) {
            EXPECT_EQ(error, "(read)") << c.json;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
        }
    }
}

TEST(CopywriterRouteRequestTest, DefaultsAndTheFiveKeysWrittenBack) {
    const auto minimal = json_record::from_text<CopywriterRouteRequest>(R"({"prompt":" hi ","sizeBytes":3})").value();
    EXPECT_EQ(minimal.prompt, " hi ");
    EXPECT_FALSE(minimal.memory_context);
    EXPECT_TRUE(minimal.history.empty());
    EXPECT_TRUE(minimal.attachments.empty());
    EXPECT_FALSE(minimal.file_inventory_complete);
    EXPECT_EQ(json_record::to_text(minimal),
              R"({"prompt":" hi ","memoryContext":null,"history":[],"attachments":[],"fileInventoryComplete":false})");

    const auto full = json_record::from_text<CopywriterRouteRequest>(
                          R"({"prompt":"写脚本","history":[{"messageId":"m1","role":"user","content":"上一条","x":1}],)"
                          R"("attachments":[{"name":"图.png","kind":"image","scope":"current","sizeBytes":5}],)"
                          R"("fileInventoryComplete":true})")
                          .value();
    EXPECT_FALSE(full.attachments[0].resource_key);
    EXPECT_EQ(json_record::to_text(full),
              R"({"prompt":"写脚本","memoryContext":null,"history":[{"messageId":"m1","role":"user","content":"上一条"}],)"
              R"("attachments":[{"name":"图.png","kind":"image","mimeType":null,"scope":"current","resourceKey":null}],)"
              R"("fileInventoryComplete":true})");
    EXPECT_EQ(json_record::from_text<CopywriterRouteRequest>(json_record::to_text(full)).value(), full);
}

// ------------------------------------------------------------------------------------------ decision

constexpr std::string_view kMinimal = R"({"route":"chat","ready":true,"needsVision":false,"confidence":1})";

TEST(CopywriterDecisionTest, MinimalReadsWithDefaultsAndWritesThirtyTwoKeys) {
    const auto decision = copywriter_agent::read_decision(kMinimal).value();
    EXPECT_EQ(decision.route, CopywriterRoute::Chat);
    EXPECT_TRUE(decision.knowledge_scopes.empty());
    EXPECT_TRUE(decision.document_visuals.empty());
    EXPECT_FALSE(decision.save_to_desktop);
    EXPECT_FALSE(decision.requires_confirmation);
    EXPECT_FALSE(decision.publish_after_creation);
    EXPECT_FALSE(decision.duration_seconds);
    EXPECT_EQ(decision.router_model, "");
    EXPECT_EQ(copywriter_agent::decision_text(decision),
              R"({"route":"chat","ready":true,"needsVision":false,"platform":null,"product":null,"audience":null,)"
              R"("durationSeconds":null,"liveMode":null,"knowledgeScopes":[],"knowledgeQuery":null,)"
              R"("sourceAttachmentName":null,"sourceMessageId":null,"webSearchQuery":null,"videoUrl":null,)"
              R"("sourceVideoName":null,"targetUrl":null,"browserGoal":null,"xiaohongshuAction":null,)"
              R"("requiresConfirmation":false,"publishAfterCreation":null,"apiUrl":null,"officeFormats":[],)"
              R"("saveToDesktop":false,"documentTitle":null,"documentVisuals":[],"deleteTargetKeys":[],)"
              R"("needsFileInventory":false,"deleteNoMatches":false,"confidence":1.0,"reply":null,"routerModel":"",)"
              R"("experienceDraft":null})");
    const Json value = copywriter_agent::decision_value(decision);
    EXPECT_EQ(value.size(), 32u);
    EXPECT_EQ(value.begin().key(), "apiUrl");  // a JSON value keeps its keys sorted
}

TEST(CopywriterDecisionTest, AbsentAndNullFollowTheirTable) {
    const std::string head = R"({"route":"office_document","ready":true,"needsVision":false,"confidence":0.5,)";
    const auto read = copywriter_agent::read_decision(
        head + R"("platform":null,"durationSeconds":null,"xiaohongshuAction":null,"publishAfterCreation":null,)"
               R"("experienceDraft":null,"reply":null,"officeFormats":["docx","xlsx"],"documentVisuals":[{"prompt":null},)"
               R"({"size":" Portrait ","note":"x"}],"knowledgeScopes":["legal",{"live_scripts":null}],"unknown":{"a":[1]}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->platform);
    EXPECT_FALSE(read->duration_seconds);
    EXPECT_FALSE(read->xiaohongshu_action);
    EXPECT_FALSE(read->publish_after_creation);
    EXPECT_FALSE(read->experience_draft);
    EXPECT_EQ(read->office_formats, (std::vector{CopywriterOfficeFormat::Docx, CopywriterOfficeFormat::Xlsx}));
    EXPECT_EQ(read->document_visuals,
              (std::vector<CopywriterDocumentVisual>{{"", ""}, {"", " Portrait "}}));  // sizes settle in the contract
    EXPECT_EQ(read->knowledge_scopes,
              (std::vector{CopywriterKnowledgeScope::Legal, CopywriterKnowledgeScope::LiveScripts}));

    const auto publish = copywriter_agent::read_decision(
        head + R"("xiaohongshuAction":{"title":"t","body":"b"},"durationSeconds":4294967295})");
    ASSERT_TRUE(publish) << publish.error();
    EXPECT_EQ(publish->xiaohongshu_action, (XiaohongshuPublishAction{"t", "b", {}, {}}));
    EXPECT_EQ(publish->duration_seconds, 4294967295u);
    EXPECT_NE(copywriter_agent::decision_text(*publish)
                  .find(R"("xiaohongshuAction":{"title":"t","body":"b","topics":[],"imageAttachmentNames":[]})"),
              std::string::npos);
}

TEST(CopywriterDecisionTest, ReaderErrorsNameTheProblemAndItsPosition) {
    const std::string head = R"({"route":"chat","ready":true,"needsVision":false,"confidence":1,)";
    struct Case {
        std::string json;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"ready":true,"needsVision":false,"confidence":1})", "missing field `route` at line 1 column 49"},
        {R"({"route":"chat","needsVision":false,"confidence":1})", "missing field `ready` at line 1 column 51"},
        {R"({"route":"chat","ready":true,"needsVision":false})", "missing field `confidence` at line 1 column 49"},
        {R"({"route":"chat","route":"chat","ready":true,"needsVision":false,"confidence":1})",
         "duplicate field `route` at line 1 column 23"},
        {R"({"route":"web_search","ready":true,"needsVision":false,"confidence":1})",
         "unknown variant `web_search`, expected one of `xiaohongshu_graphic_note`, `xiaohongshu_publish`, "
         "`short_video_script`, `live_script`, `script_review`, `hot_topics`, `short_video_capture`, "
         "`video_reverse`, `office_document`, `file_delete`, `browser_automation`, `api_read`, `chat` "
         "at line 1 column 21"},
        {R"({"route":"chat","ready":null,"needsVision":false,"confidence":1})",
         "invalid type: null, expected a boolean at line 1 column 28"},
        {head + R"("confidence":null})", "duplicate field `confidence` at line 1 column 76"},
        {R"({"route":"chat","ready":true,"needsVision":false,"confidence":"0.9"})",
         "invalid type: string \"0.9\", expected f64 at line 1 column 67"},
        {head + R"("durationSeconds":30.5})", "invalid type: floating point `30.5`, expected u32 at line 1 column 86"},
        {head + R"("durationSeconds":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 84"},
        {head + R"("durationSeconds":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 92"},
        {head + R"("knowledgeScopes":null})", "invalid type: null, expected a sequence at line 1 column 86"},
        {head + R"("knowledgeScopes":["web"]})",
         "unknown variant `web`, expected one of `legal`, `platform_rules`, `operations`, `short_video_scripts`, "
         "`live_scripts` at line 1 column 89"},
        {head + R"("routerModel":null})", "invalid type: null, expected a string at line 1 column 82"},
        {head + R"("platform":1})", "invalid type: integer `1`, expected a string at line 1 column 76"},
        {head + R"("reply":["a"]})", "invalid type: sequence, expected a string at line 1 column 72"},
        {head + R"("officeFormats":[5]})", "invalid type: integer `5`, expected variant identifier at line 1 column 82"},
        {head + R"("officeFormats":["pdf"]})",
         "unknown variant `pdf`, expected `docx` or `xlsx` at line 1 column 86"},
        {head + R"("xiaohongshuAction":{"title":"t","body":"b","extra":1}})",
         "unknown field `extra`, expected one of `title`, `body`, `topics`, `imageAttachmentNames` at line 1 column 115"},
        {head + R"("xiaohongshuAction":{"title":"t"}})", "missing field `body` at line 1 column 97"},
        {head + R"("xiaohongshuAction":"publish"})",
         "invalid type: string \"publish\", expected struct XiaohongshuPublishAction at line 1 column 93"},
        {head + R"("documentVisuals":["a"]})",
         "invalid type: string \"a\", expected struct CopywriterDocumentVisual at line 1 column 86"},
        {head + R"("documentVisuals":[{"prompt":3}]})", "invalid type: integer `3`, expected a string at line 1 column 94"},
        {head + R"("deleteTargetKeys":[null]})", "invalid type: null, expected a string at line 1 column 88"},
        {R"(["chat",true,false])", "invalid type: sequence, expected struct CopywriterRouteDecision at line 1 column 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(decision_error(c.json), c.error) << c.json;
}

TEST(CopywriterDecisionTest, TheExperienceDraftIsReadStrictly) {
    const std::string head = R"({"route":"live_script","ready":true,"needsVision":false,"confidence":1,"experienceDraft":)";
    const std::string draft =
        R"({"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"],"applicability":"a","x":1})";
    const auto read = copywriter_agent::read_decision(head + draft + "}");
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->experience_draft);
    EXPECT_NE(copywriter_agent::decision_text(*read).find(
                  R"("experienceDraft":{"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"],)"
                  R"("applicability":"a","platform":null,"industry":null,"category":null,"knowledgeCategories":[]}})"),
              std::string::npos);

    // Unlike the store manager's, a draft that does not read fails the whole decision.
    for (const std::string bad : {R"("一段说明")", "12", R"({"problemSummary":"p"})",
                                  R"({"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"],"applicability":null})",
                                  R"({"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"],"applicability":"a","knowledgeCategories":null})"}) {
        const std::string error = decision_error(head + bad + "}");
        EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << bad << " -> " << error;
    }
}

TEST(CopywriterErrorsTest, DisplayTextsAndClean) {
    EXPECT_EQ(CopywriterAgentError::invalid_request("prompt must contain 1 to 4000 characters").display(),
              "invalid copywriter request: prompt must contain 1 to 4000 characters");
    EXPECT_EQ(copywriter_agent::invalid("x").display(), "copywriter router returned invalid output: x");
    EXPECT_EQ(copywriter_agent::invalid("x").kind(), CopywriterAgentError::Kind::InvalidOutput);
    const auto cloud = CopywriterAgentError::cloud(CloudClientError::offline("down"));
    EXPECT_EQ(cloud.display(), CloudClientError::offline("down").display());

    using copywriter_agent::clean;
    EXPECT_EQ(clean(std::string(" \u3000\t\u3000 ")), std::nullopt);
    EXPECT_EQ(clean(std::string("\u3000 抖音 \n")), "抖音");
    EXPECT_EQ(clean(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace nuvra
