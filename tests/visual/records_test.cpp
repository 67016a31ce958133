#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/visual/decision.hpp"
#include "experts/visual/image_set_type.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::visual_agent {
namespace {

using json_record::Json;

struct Case {
    const char* json;
    const char* error;  // the reader's exact message, or nullptr when the value reads
};

template <class T>
void expect_reads(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto read = json_record::from_value<T>(Json::parse(c.json));
        if (c.error == nullptr) {
            EXPECT_TRUE(read) << c.json << " -> " << read.error();
        } else {
            EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << c.json;
        }
    }
}

// A JSON array of `count` elements: the given ones, then nulls.
std::string array_of(std::size_t count, std::vector<std::string> head) {
    head.resize(count, "null");
    std::string out = "[";
    for (std::size_t i = 0; i < head.size(); ++i) out += (i ? "," : "") + head[i];
    return out + "]";
}

// ------------------------------------------------------------------------------------------ request

TEST(VisualRequestRecordTest, ObjectAndArrayForms) {
    const std::string six = array_of(6, {R"("p")", "[]", "0", R"("auto")", "{}"});
    const std::string ten = array_of(10, {R"("p")", "[]", "0", R"("auto")", "{}", "null", "null", "null", "[]", "true"});
    const std::string five = array_of(5, {R"("p")", "[]", "0", R"("auto")", "{}"});
    const std::string eleven = ten.substr(0, ten.size() - 1) + ",1]";
    const std::string attachment = R"({"name":"a","kind":"image","scope":"current"})";
    auto with_attachment = [&](const std::string& a) { return R"({"prompt":"p","executionMode":"auto","attachments":[)" + a + "]}"; };
    const std::string att4 = with_attachment(R"(["a","image",null,"current"])");
    const std::string att3 = with_attachment(R"(["a","image",null])");
    const std::string att11 = with_attachment(array_of(11, {R"("a")", R"("image")", "null", R"("current")", "5"}));
    const std::string att12 = with_attachment(array_of(12, {R"("a")", R"("image")", "null", R"("current")"}));
    expect_reads<VisualAgentRequest>({
        {R"({"prompt":"p","executionMode":"auto","future":{"x":[1]}})", nullptr},
        {R"({"prompt":"p","executionMode":"auto","capabilities":null,"memoryContext":null,"activeVisualContext":null,"pendingTask":null})",
         nullptr},
        {six.c_str(), nullptr},
        {ten.c_str(), nullptr},
        {five.c_str(), "invalid length 5, expected struct VisualAgentRequest with 10 elements"},
        {eleven.c_str(), "invalid length 11, expected fewer elements in array"},
        {R"({"executionMode":"auto"})", "missing field `prompt`"},
        {R"({"prompt":"p"})", "missing field `executionMode`"},
        {R"({"prompt":null,"executionMode":"auto"})", "invalid type: null, expected a string"},
        {R"({"prompt":"p","executionMode":"auto","history":null})", "invalid type: null, expected a sequence"},
        {R"({"prompt":"p","executionMode":"auto","sourceCount":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"prompt":"p","executionMode":"auto","sourceCount":null})", "invalid type: null, expected u64"},
        {R"({"prompt":"p","executionMode":"auto","attachments":null})", "invalid type: null, expected a sequence"},
        {R"({"prompt":"p","executionMode":"auto","fileInventoryComplete":null})", "invalid type: null, expected a boolean"},
        {R"("p")", "invalid type: string \"p\", expected struct VisualAgentRequest"},
        {with_attachment(attachment).c_str(), nullptr},
        {att4.c_str(), nullptr},
        {att11.c_str(), nullptr},
        {att3.c_str(), "invalid length 3, expected struct VisualAttachmentContext with 11 elements"},
        {att12.c_str(), "invalid length 12, expected fewer elements in array"},
        {with_attachment(R"({"name":null,"kind":"image","scope":"current"})").c_str(), "invalid type: null, expected a string"},
        {with_attachment(R"({"name":"a","kind":"image"})").c_str(), "missing field `scope`"},
        {with_attachment(R"({"name":"a","kind":"image","scope":"x","sizeBytes":-1})").c_str(),
         "invalid value: integer `-1`, expected u64"},
    });
}

TEST(VisualRequestRecordTest, MinimalRequestReadsDefaultsAndWritesTenKeys) {
    const auto request =
        json_record::from_value<VisualAgentRequest>(Json::parse(R"({"prompt":"p","executionMode":"auto"})")).value();
    EXPECT_EQ(request.source_count, 0u);
    EXPECT_TRUE(request.capabilities.is_null());
    EXPECT_TRUE(request.history.empty() && request.attachments.empty());
    EXPECT_FALSE(request.file_inventory_complete);
    EXPECT_EQ(json_record::to_text(request),
              R"({"prompt":"p","history":[],"sourceCount":0,"executionMode":"auto","capabilities":null,)"
              R"("memoryContext":null,"activeVisualContext":null,"pendingTask":null,"attachments":[],)"
              R"("fileInventoryComplete":false})");

    VisualAgentRequest full = request;
    full.attachments.push_back({"图.png", "image", std::nullopt, "current", 12, "k1", "sha:1", std::nullopt, "m1",
                                std::nullopt, "user"});
    full.active_visual_context = Json{{"taskId", "t1"}};
    const std::string text = json_record::to_text(full);
    EXPECT_NE(text.find(R"({"name":"图.png","kind":"image","mimeType":null,"scope":"current","sizeBytes":12,)"
                        R"("resourceKey":"k1","contentIdentity":"sha:1","duplicateOfResourceKey":null,"messageId":"m1",)"
                        R"("taskId":null,"messageRole":"user"})"),
              std::string::npos)
        << text;
    EXPECT_EQ(json_record::from_value<VisualAgentRequest>(Json::parse(text)).value(), full);
}

// ------------------------------------------------------------------------------------------ decision

constexpr std::string_view kFiveKeys =
    R"({"route":"chat","needsVision":false,"confidence":0.9,"ready":true,"canUseDefaults":false})";

constexpr std::string_view kEmptyNormalizedRequest =
    R"({"operation":null,"editPlan":null,"editMode":null,"editScope":null,"preserveExistingText":null,)"
    R"("targetTaskId":null,"targetResourceKey":null,"parentRevisionId":null,"visualSkillId":null,"prompt":null,)"
    R"("count":null,"setType":null,"revisionScope":null,"sourceImageKeys":[],"factualEvidence":[],"shotPlan":[],)"
    R"("size":null,"aspectRatio":null,"resolution":null,"duration":null,"productName":null,"videoUrl":null,)"
    R"("sourceVideoName":null,"officeFormats":[],"saveToDesktop":false,"documentTitle":null,"deleteTargetKeys":[],)"
    R"("needsFileInventory":false,"deleteNoMatches":false})";

std::string decision_with(std::string_view members) {
    std::string text(kFiveKeys);
    text.pop_back();
    return text + "," + std::string(members) + "}";
}

std::string request_with(std::string_view members) {
    return decision_with(R"("normalizedRequest":{)" + std::string(members) + "}");
}

TEST(VisualDecisionRecordTest, FiveRequiredKeysReadDefaultsAndWriteEveryKey) {
    const VisualRouteDecision decision = read_decision(Json::parse(kFiveKeys)).value();
    EXPECT_TRUE(decision.missing_required.empty());
    EXPECT_EQ(decision.normalized_request, VisualNormalizedRequest{});
    EXPECT_FALSE(decision.reply || decision.question || decision.search_query || decision.experience_draft);
    EXPECT_EQ(decision.router_model, "");
    EXPECT_EQ(decision.pending_action, PendingAction::None);

    EXPECT_EQ(decision_text(decision),
              R"({"route":"chat","needsVision":false,"confidence":0.9,"ready":true,"missingRequired":[],)"
              R"("canUseDefaults":false,"normalizedRequest":)" +
                  std::string(kEmptyNormalizedRequest) +
                  R"(,"reply":null,"question":null,"searchQuery":null,"routerModel":"","pendingAction":"none",)"
                  R"("experienceDraft":null})");

    // As a value every object keeps its keys sorted.
    const Json value = decision_value(decision);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"canUseDefaults", "confidence", "experienceDraft", "missingRequired",
                                              "needsVision", "normalizedRequest", "pendingAction", "question", "ready",
                                              "reply", "route", "routerModel", "searchQuery"}));
    const Json& normalized = value.at("normalizedRequest");
    ASSERT_EQ(normalized.size(), 29u);
    EXPECT_EQ(normalized.begin().key(), "aspectRatio");
    int nulls = 0, empty_lists = 0, false_flags = 0;
    for (const Json& member : normalized) {
        nulls += member.is_null();
        empty_lists += member == Json::array();
        false_flags += member == false;
    }
    EXPECT_EQ(std::tuple(nulls, empty_lists, false_flags), std::tuple(21, 5, 3));
    EXPECT_EQ(json_record::dump(normalized), json_record::dump(Json::parse(kEmptyNormalizedRequest)));
}

TEST(VisualDecisionRecordTest, ReaderTable) {
    const std::string nine = array_of(9, {R"("chat")", "false", "1", "true", "[]", "false", "{}"});
    const std::string eight = array_of(8, {R"("chat")", "false", "1", "true", "[]", "false", "{}"});
    const std::string thirteen = array_of(13, {R"("chat")", "false", "1", "true", "[]", "false", "{}", "null", "null",
                                               "null", R"("m")", R"("cancel")"});
    const std::string fourteen = array_of(14, {R"("chat")", "false", "1", "true", "[]", "false", "{}", "null", "null",
                                               "null", R"("m")", R"("none")"});
    const std::string draft =
        R"("experienceDraft":{"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["a"],"applicability":"x"})";
    expect_reads<VisualRouteDecision>({
        {nine.c_str(), nullptr},
        {thirteen.c_str(), nullptr},
        {eight.c_str(), "invalid length 8, expected struct VisualRouteDecision with 13 elements"},
        {fourteen.c_str(), "invalid length 14, expected fewer elements in array"},
        {"7", "invalid type: integer `7`, expected struct VisualRouteDecision"},
        {R"({"needsVision":false,"confidence":1,"canUseDefaults":true})", "missing field `route`"},
        {R"({"route":"chat","confidence":1,"ready":true,"canUseDefaults":true})", "missing field `needsVision`"},
        {R"({"route":"chat","needsVision":false,"confidence":1,"ready":true})", "missing field `canUseDefaults`"},
        {decision_with(R"("reply":null,"question":null,"searchQuery":null,"experienceDraft":null,"x":{"y":1})").c_str(), nullptr},
        {decision_with(R"("routerModel":null)").c_str(), "invalid type: null, expected a string"},
        {decision_with(R"("pendingAction":null)").c_str(), "invalid type: null, expected string or map"},
        {decision_with(R"("normalizedRequest":null)").c_str(), "invalid type: null, expected struct VisualNormalizedRequest"},
        {decision_with(R"("missingRequired":[1])").c_str(), "invalid type: integer `1`, expected a string"},
        {R"({"route":"chat","needsVision":"no","confidence":1,"ready":true,"canUseDefaults":true})",
         "invalid type: string \"no\", expected a boolean"},
        // Two wrong values: the key that sorts first is met first.
        {R"({"route":"chat","needsVision":false,"ready":"yes","confidence":"0.9","canUseDefaults":true})",
         "invalid type: string \"0.9\", expected f64"},
        {R"({"route":"Chat","needsVision":false,"confidence":1,"ready":true,"canUseDefaults":true})",
         "unknown variant `Chat`, expected one of `chat`, `web_search`, `short_video_capture`, `video_reverse`, "
         "`office_document`, `file_delete`, `direct_image`, `description_images`, `direct_video`"},
        {R"({"route":"office_document","needsVision":false,"confidence":1,"ready":true,"canUseDefaults":true})", nullptr},
        {R"({"route":{"chat":null},"needsVision":false,"confidence":1,"ready":true,"canUseDefaults":true})", nullptr},
        {R"({"route":{"chat":1},"needsVision":false,"confidence":1,"ready":true,"canUseDefaults":true})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"route":["chat"],"needsVision":false,"confidence":1,"ready":true,"canUseDefaults":true})",
         "invalid type: sequence, expected string or map"},
        {decision_with(R"("pendingAction":{"replace":null})").c_str(), nullptr},
        {decision_with(R"("pendingAction":"stop")").c_str(),
         "unknown variant `stop`, expected one of `none`, `continue`, `replace`, `cancel`"},
        // The experience draft is read strictly: an error inside it fails the decision.
        {decision_with(draft).c_str(), nullptr},
        {decision_with(R"("experienceDraft":{"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["a"]})").c_str(),
         "missing field `applicability`"},
        {decision_with(R"("experienceDraft":"lesson")").c_str(), "invalid type: string \"lesson\", expected struct ExperienceDraft"},
    });

    const auto integer = read_decision(Json::parse(
        R"({"route":"chat","needsVision":false,"confidence":1,"ready":true,"canUseDefaults":true,"routerModel":"m"})"));
    ASSERT_TRUE(integer) << integer.error();
    EXPECT_EQ(integer->confidence, 1.0);
    EXPECT_EQ(integer->router_model, "m");
    EXPECT_NE(decision_text(*integer).find(R"("confidence":1.0,)"), std::string::npos);
}

// ------------------------------------------------------------------------------- normalized request

// The first `count` values of a positional normalized request: nulls, with the lists and flags valid.
std::string normalized_positions(std::size_t count) {
    std::vector<std::string> values(29, "null");
    for (std::size_t list : {13, 14, 15, 23, 26}) values[list] = "[]";
    for (std::size_t flag : {24, 27, 28}) values[flag] = "false";
    values.resize(count);
    return array_of(count, values);
}

TEST(VisualNormalizedRequestRecordTest, ReaderTable) {
    const std::string twenty_six = normalized_positions(26);
    const std::string twenty_five = normalized_positions(25);
    const std::string twenty_nine = normalized_positions(29);
    const std::string thirty = twenty_nine.substr(0, twenty_nine.size() - 1) + ",null]";
    const std::string fact = R"("id":"f1","statement":"s","sourceType":"user_text","requiredInImage":true)";
    expect_reads<VisualNormalizedRequest>({
        {"{}", nullptr},
        {twenty_six.c_str(), nullptr},
        {twenty_nine.c_str(), nullptr},
        {twenty_five.c_str(), "invalid length 25, expected struct VisualNormalizedRequest with 29 elements"},
        {thirty.c_str(), "invalid length 30, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct VisualNormalizedRequest"},
        {R"({"count":5,"duration":0})", nullptr},
        {R"({"count":256})", "invalid value: integer `256`, expected u8"},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"count":5.5})", "invalid type: floating point `5.5`, expected u8"},
        {R"({"count":"5"})", "invalid type: string \"5\", expected u8"},
        {R"({"duration":256})", "invalid value: integer `256`, expected u8"},
        {R"({"duration":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"duration":5.5})", "invalid type: floating point `5.5`, expected u8"},
        {R"({"saveToDesktop":null})", "invalid type: null, expected a boolean"},
        {R"({"sourceImageKeys":null})", "invalid type: null, expected a sequence"},
        {R"({"prompt":3})", "invalid type: integer `3`, expected a string"},
        {R"({"shotPlan":{}})", "invalid type: map, expected a sequence"},
        {R"({"preserveExistingText":null,"size":null,"editPlan":null})", nullptr},
        {R"({"setType":"standard_full","revisionScope":{"full_set":null}})", nullptr},
        {R"({"setType":"STANDARD_FULL"})", "unknown variant `STANDARD_FULL`, expected `standard_full` or `custom`"},
        {R"({"setType":"standard"})", "unknown variant `standard`, expected `standard_full` or `custom`"},
        {R"({"revisionScope":"all"})",
         "unknown variant `all`, expected one of `single_image`, `selected_images`, `full_set`"},
        // Shot items: unknown keys skipped, 4 or 5 positions.
        {R"({"shotPlan":[{"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","note":1}]})", nullptr},
        {R"({"shotPlan":[["r","t","p","a"]]})", nullptr},
        {R"({"shotPlan":[["r","t","p"]]})", "invalid length 3, expected struct VisualShotPlanItem with 5 elements"},
        {R"({"shotPlan":[["r","t","p","a",[],null]]})", "invalid length 6, expected fewer elements in array"},
        {R"({"shotPlan":[{"role":"r","title":"t","prompt":"p"}]})", "missing field `acceptanceCriteria`"},
        {R"({"shotPlan":[{"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","factIds":null}]})",
         "invalid type: null, expected a sequence"},
        // Facts: every key present (sourceImageKey may be null), nothing else.
        {(R"({"factualEvidence":[{)" + fact + R"(,"sourceImageKey":null}]})").c_str(), nullptr},
        {(R"({"factualEvidence":[{)" + fact + "}]}").c_str(), "missing field `sourceImageKey`"},
        {(R"({"factualEvidence":[{)" + fact + R"(,"sourceImageKey":null,"note":"x"}]})").c_str(),
         "unknown field `note`, expected one of `id`, `statement`, `sourceType`, `sourceImageKey`, `requiredInImage`"},
        {R"({"factualEvidence":[["f1","s","attachment","k",true]]})", nullptr},
        {R"({"factualEvidence":[["f1","s","attachment","k"]]})",
         "invalid length 4, expected struct VisualFactEvidence with 5 elements"},
        {R"({"factualEvidence":[["f1","s","attachment","k",true,1]]})", "invalid length 6, expected fewer elements in array"},
    });

    // Errors inside the normalized request fail the whole decision with the same message.
    EXPECT_EQ(read_decision(Json::parse(request_with(R"("count":256)"))).error(), "invalid value: integer `256`, expected u8");
}

TEST(VisualNormalizedRequestRecordTest, ReadsValuesAndDropsWhatNamesNoField) {
    const auto request = json_record::from_value<VisualNormalizedRequest>(Json::parse(
        R"({"count":0,"preserveExistingText":null,"editPlanResolved":true,"setType":{"custom":null},)"
        R"("shotPlan":[{"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","extra":1}],)"
        R"("factualEvidence":[{"id":"f","statement":"s","sourceType":"user_text","sourceImageKey":null,"requiredInImage":false}]})"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->count, 0);
    EXPECT_FALSE(request->preserve_existing_text);
    EXPECT_FALSE(request->edit_plan_resolved);
    EXPECT_EQ(request->set_type, ImageSetType::Custom);
    ASSERT_EQ(request->shot_plan.size(), 1u);
    EXPECT_TRUE(request->shot_plan[0].fact_ids.empty());
    EXPECT_FALSE(request->factual_evidence[0].source_image_key);

    const std::string text = json_record::to_text(*request);
    EXPECT_NE(text.find(R"("shotPlan":[{"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","factIds":[]}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("count":0,"setType":"custom","revisionScope":null,)"), std::string::npos) << text;
    EXPECT_EQ(text.find("editPlanResolved"), std::string::npos);

    const auto positional = json_record::from_value<VisualNormalizedRequest>(Json::parse(normalized_positions(26)));
    ASSERT_TRUE(positional);
    EXPECT_TRUE(positional->delete_target_keys.empty());
    EXPECT_FALSE(positional->needs_file_inventory || positional->delete_no_matches);
}

// ---------------------------------------------------------------------------------------- edit plan

TEST(VisualEditPlanRecordTest, ReaderTable) {
    auto plan = [](std::string_view targets) {
        return R"({"editPlan":{"mode":"incremental","region":"whole_image","targets":)" + std::string(targets) + "}}";
    };
    const std::string fact_from_user = plan(
        R"([{"sourceImageKey":"k","instruction":"i","removeFactIds":[],"newFacts":[{"statement":"s","sourceImageKey":null}]}])");
    expect_reads<VisualNormalizedRequest>({
        {fact_from_user.c_str(), nullptr},
        {plan(R"([["k","i",[],[["s","k2"]]]])").c_str(), nullptr},
        {R"({"editPlan":["replace","annotation",[]]})", nullptr},
        {R"({"editPlan":["replace","annotation"]})", "invalid length 2, expected struct VisualEditPlan with 3 elements"},
        {R"({"editPlan":["replace","annotation",[],1]})", "invalid length 4, expected fewer elements in array"},
        {plan(R"([{"sourceImageKey":"k","instruction":"i","newFacts":[]}])").c_str(), "missing field `removeFactIds`"},
        {plan(R"([{"sourceImageKey":"k","instruction":"i","removeFactIds":[]}])").c_str(), "missing field `newFacts`"},
        {plan(R"([["k","i",[]]])").c_str(), "invalid length 3, expected struct VisualEditTarget with 4 elements"},
        {plan(R"([{"sourceImageKey":"k","instruction":"i","removeFactIds":[],"newFacts":[{"statement":"s"}]}])").c_str(),
         "missing field `sourceImageKey`"},
        {plan(R"([["k","i",[],[["s"]]]])").c_str(), "invalid length 1, expected struct NewImageFact with 2 elements"},
        {plan(R"([{"sourceImageKey":"k","instruction":"i","removeFactIds":[],"newFacts":[],"why":"x"}])").c_str(),
         "unknown field `why`, expected one of `sourceImageKey`, `instruction`, `removeFactIds`, `newFacts`"},
        {R"({"editPlan":{"mode":"replace","region":"annotation","targets":[],"count":2}})",
         "unknown field `count`, expected one of `mode`, `region`, `targets`"},
        {R"({"editPlan":{"mode":"Incremental","region":"annotation","targets":[]}})",
         "unknown variant `Incremental`, expected `incremental` or `replace`"},
        {R"({"editPlan":{"mode":"replace","region":"region","targets":[]}})",
         "unknown variant `region`, expected `whole_image` or `annotation`"},
        {R"({"editPlan":{"mode":"replace","region":"annotation"}})", "missing field `targets`"},
    });

    const auto read = json_record::from_value<VisualNormalizedRequest>(Json::parse(fact_from_user)).value();
    ASSERT_TRUE(read.edit_plan);
    EXPECT_FALSE(read.edit_plan->targets.at(0).new_facts.at(0).source_image_key);
    EXPECT_NE(json_record::to_text(read).find(
                  R"("editPlan":{"mode":"incremental","region":"whole_image","targets":[{"sourceImageKey":"k",)"
                  R"("instruction":"i","removeFactIds":[],"newFacts":[{"statement":"s","sourceImageKey":null}]}]})"),
              std::string::npos);
}

// ------------------------------------------------------------------------------------ set type

TEST(ImageSetTypeTest, OptionalReaderAndWriter) {
    EXPECT_FALSE(read_optional_image_set_type(Json(nullptr)).value().has_value());
    EXPECT_EQ(read_optional_image_set_type(Json("standard_full")).value(), ImageSetType::StandardFull);
    EXPECT_EQ(read_optional_image_set_type(Json::parse(R"({"custom":null})")).value(), ImageSetType::Custom);
    EXPECT_EQ(read_optional_image_set_type(Json("Custom")).error(),
              "unknown variant `Custom`, expected `standard_full` or `custom`");
    EXPECT_EQ(read_optional_image_set_type(Json(5)).error(), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(optional_image_set_type_value(std::nullopt), Json(nullptr));
    EXPECT_EQ(optional_image_set_type_value(ImageSetType::StandardFull), Json("standard_full"));
    EXPECT_EQ(optional_image_set_type_value(ImageSetType::Custom), Json("custom"));
}

}  // namespace
}  // namespace nuvra::visual_agent
