// Decoding a model reply into a checked visual decision: the cut, the fact keys, the reader, the image-edit
// rules and the resolution of an edit plan from the frozen records of the chosen images, the contract and
// the route tool's output schema.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "experts/visual/decode.hpp"
#include "visual/visual_fixture.hpp"

namespace nuvra::visual_agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test::visual;

constexpr std::string_view kModel = "gemini-3.8-flash";

VisualResult<VisualRouteDecision> decode(const std::string& reply, const Json& turn = request_json()) {
    return decode_decision(reply, *json_record::from_value<VisualAgentRequest>(turn), kModel);
}

std::string refusal(const std::string& reply, const Json& turn = request_json()) {
    auto decoded = decode(reply, turn);
    if (decoded) return "decoded";
    EXPECT_EQ(decoded.error().kind(), VisualAgentError::Kind::InvalidOutput);
    return decoded.error().message();
}

Json with_request(Json decision, const Json& fields) {
    decision["normalizedRequest"].update(fields);
    return decision;
}

TEST(VisualDecode, TheReplyIsCutFromItsFirstBraceAndTrailingTextIsIgnored) {
    const std::string body = chat_decision().dump();
    for (const std::string& reply : {"好的，结果如下：\n```json\n" + body + "\n```\n以上。", "  " + body + " }} 多余"}) {
        auto decoded = decode(reply);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(decoded->reply, "可以，浅蓝色会更清爽。");
    }
    // The model's own routerModel never survives.
    Json named = chat_decision();
    named["routerModel"] = "other-model";
    EXPECT_EQ(decode(named.dump())->router_model, kModel);
    // A brace in the prose comes first, so the prose is what gets read.
    EXPECT_THAT(refusal("用 {颜色} 表示：" + body), HasSubstr("at line 1"));
}

TEST(VisualDecode, EachFailureOfTheTableHasItsText) {
    Json facts = chat_decision();
    Json second = fact("x2", "b");
    second.erase("requiredInImage");
    facts["normalizedRequest"] = {{"factualEvidence", {fact("x1", "a"), second}}};
    Json not_an_object = chat_decision();
    not_an_object["normalizedRequest"] = {{"factualEvidence", {"x"}}};
    Json no_route = chat_decision();
    no_route.erase("route");
    Json filled = with_request(edit_decision({target("img-h1")}), {{"count", 1}});
    filled["ready"] = false;
    Json planless = edit_decision({target("img-h1")});
    planless["normalizedRequest"].erase("editPlan");
    Json foreign_plan = with_request(edit_decision({target("img-h1")}), {{"operation", "image_generate"}});
    foreign_plan["ready"] = false;
    Json many = Json::array();
    for (int i = 0; i < 33; ++i) many.push_back(target(("k" + std::to_string(i)).c_str()));
    Json crowded = Json::array();
    for (int i = 0; i < 101; ++i) crowded.push_back({{"statement", "事实"}, {"sourceImageKey", nullptr}});

    const std::string edit_filled =
        "image_edit 只提交 editPlan 修改要求；不要填写旧 count/版本/来源列表/shotPlan/factualEvidence 任务单，程序会从所选图片记录生成。";
    const std::string no_unique = "所选历史图片缺少唯一的正式结果记录，请重新确认图片；不得猜测版本。";
    const std::string target_invalid = "editPlan target needs a nonempty instruction and at most 100 new facts";
    const std::string new_fact_invalid =
        "newFacts requires explicit text and a valid image citation or sourceImageKey=null for user text";
    const struct {
        const char* row;
        std::string reply;
        std::string detail;
    } cases[] = {
        {"1", "我觉得应该是聊天", "JSON object start is missing"},
        {"3", facts.dump(), "商品事实第 2 项缺少必需字段 requiredInImage，需要 Kavro 根据原始请求重新输出完整事实对象"},
        {"3 not an object", not_an_object.dump(), "商品事实第 1 项缺少必需字段 id，需要 Kavro 根据原始请求重新输出完整事实对象"},
        {"5 even when not ready", filled.dump(), edit_filled},
        {"6", planless.dump(), "image_edit requires editPlan"},
        {"7 even when not ready", foreign_plan.dump(), "editPlan is only valid for image_edit"},
        {"8 repeated", edit_decision({target("img-h1"), target("img-h1")}).dump(), "editPlan requires 1-32 distinct selected targets"},
        {"8 too many", edit_decision(many).dump(), "editPlan requires 1-32 distinct selected targets"},
        {"9", edit_decision({target("img-h1"), target("img-h2")}, "annotation").dump(),
         "多张标注区域尚不能一起执行，请由模型澄清范围；不得转成整图编辑。"},
        {"10 blank", edit_decision({target("img-h1", Json::array(), Json::array(), " \n ")}).dump(), target_invalid},
        {"10 crowded", edit_decision({target("img-h1", Json::array(), crowded)}).dump(), target_invalid},
        {"11 library", edit_decision({target("img-lib")}).dump(), "editPlan source is unavailable in this conversation: img-lib"},
        {"12", edit_decision({target("img-h1"), target("img-u")}).dump(), "当前上传图需逐图确认；不能混入历史套图返工。"},
        {"13 several", edit_decision({target("img-dup")}).dump(), no_unique},
        {"13 none", edit_decision({target("img-old")}).dump(), no_unique},
        {"14", edit_decision({target("img-h1"), target("img-x")}).dump(),
         "所选图片不属于同一已完成任务；请由模型澄清目标套图，不得自动选最近任务。"},
        {"15", edit_decision({target("img-norole")}).dump(), "selected result has no frozen role"},
        {"16", edit_decision({target("img-noshot")}).dump(), "selected result has no frozen shot record"},
        {"17", edit_decision({target("img-badev")}).dump(), "frozen parent evidence is invalid: missing field `statement`"},
        {"18", edit_decision({target("img-numid")}).dump(), "frozen shot fact ID is not a string"},
        {"19", edit_decision({target("img-noid")}).dump(), "frozen shot fact is missing or ambiguous: gone"},
        {"20 unknown", edit_decision({target("img-h1", {"f3"})}).dump(), "removeFactIds must identify facts on selected image img-h1"},
        {"20 repeated", edit_decision({target("img-h1", {"f1", "f1"})}).dump(), "removeFactIds must identify facts on selected image img-h1"},
        {"20 upload", edit_decision({target("img-u", {"f1"})}).dump(), "removeFactIds must identify facts on selected image img-u"},
        {"21 blank", edit_decision({target("img-h1", Json::array(), {{{"statement", " "}, {"sourceImageKey", nullptr}}})}).dump(),
         new_fact_invalid},
        {"21 citation", edit_decision({target("img-h1", Json::array(), {{{"statement", "新款"}, {"sourceImageKey", "img-lib"}}})}).dump(),
         new_fact_invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.reply), c.detail) << "row " << c.row;

    // Rows 2 and 4 carry the reader's own messages.
    EXPECT_THAT(refusal("{\"route\": }"), StartsWith("expected value at line 1"));
    EXPECT_THAT(refusal(no_route.dump()), StartsWith("missing field `route`"));
}

TEST(VisualDecode, AnUnreadyEditIsNotResolved) {
    Json unready = edit_decision({target("img-h1")});
    unready["ready"] = false;
    unready["question"] = "要改哪一张？";
    unready["normalizedRequest"].erase("editPlan");
    auto decoded = decode(unready.dump());
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_FALSE(decoded->normalized_request.edit_plan_resolved);
    EXPECT_TRUE(decoded->normalized_request.shot_plan.empty());
}

TEST(VisualDecode, SelectedImagesAreRebuiltFromTheirFrozenRecords) {
    const Json first = target("img-h1", {"f2"},
                              {{{"statement", "限时包邮"}, {"sourceImageKey", nullptr}},
                               {{"statement", "新配色"}, {"sourceImageKey", "img-u"}}});
    auto decoded = decode(edit_decision({first, target("img-h2", Json::array(), Json::array(), "人物换成坐姿")}).dump());
    ASSERT_TRUE(decoded) << decoded.error().display();
    const Json n = json_record::to_value(decoded->normalized_request);
    EXPECT_TRUE(decoded->normalized_request.edit_plan_resolved);

    const std::string incremental = "仅执行本图明确改动，保留其余商品外观、文案和版式；明确要求删除或替换的内容除外。";
    EXPECT_EQ(n["shotPlan"], Json::parse(R"([
      {"role": "promotion", "title": "图片修改 1", "factIds": ["edit-0-fact-0", "edit-0-fact-1", "edit-0-fact-2"],
       "prompt": "把背景换成浅蓝色\n)" + incremental + R"(\n本图明确撤销的旧事实，不得继续呈现：纯棉面料",
       "acceptanceCriteria": "把背景换成浅蓝色；)" + incremental + R"("},
      {"role": "scene", "title": "图片修改 2", "factIds": ["edit-1-fact-0"],
       "prompt": "人物换成坐姿\n)" + incremental + R"(", "acceptanceCriteria": "人物换成坐姿；)" + incremental + R"("}])"));
    EXPECT_EQ(n["factualEvidence"],
              Json({fact("edit-0-fact-0", "售价 99 元"), fact("edit-0-fact-1", "限时包邮"),
                    fact("edit-0-fact-2", "新配色", "img-u"), fact("edit-1-fact-0", "赠品收纳袋", nullptr, false)}));
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, Json>>{
             {"count", 2}, {"sourceImageKeys", {"img-h1", "img-h2"}}, {"targetResourceKey", "img-h1"},
             {"targetTaskId", "t1"}, {"parentRevisionId", "rev-3"}, {"revisionScope", "selected_images"},
             {"editMode", "incremental"}, {"preserveExistingText", true}, {"editScope", "whole_image"},
             {"size", "1024x1024"}, {"operation", "image_edit"}, {"visualSkillId", "nuvra.visual.product_image"},
             {"prompt", "执行已绑定原图的逐图修改要求；不得混用不同图片的修改内容。"}})
        EXPECT_EQ(n[key], value) << key;
}

TEST(VisualDecode, TheParentRevisionFallsBackToTheTaskAndAGivenSizeStays) {
    // "t2" has no revision of its own: its task id stands in.
    Json sized = with_request(edit_decision({target("img-x")}, "whole_image", "replace"), {{"aspectRatio", "1:1"}});
    auto decoded = decode(sized.dump());
    ASSERT_TRUE(decoded) << decoded.error().display();
    const VisualNormalizedRequest& n = decoded->normalized_request;
    EXPECT_EQ(n.parent_revision_id, "t2");
    EXPECT_EQ(n.revision_scope, RevisionScope::SingleImage);
    EXPECT_EQ(n.edit_mode, "replace");
    EXPECT_EQ(n.preserve_existing_text, false);
    EXPECT_EQ(n.size, std::nullopt);
    EXPECT_EQ(n.shot_plan.at(0).prompt, "把背景换成浅蓝色\n按本图明确要求重新设计；未被删除或替换的商品事实仍须准确。");

    // A revision that is not a text leaves none, which the contract then refuses.
    Json turn = request_json();
    turn["activeVisualContext"]["completedTasks"][1]["currentRevisionId"] = 7;
    EXPECT_THAT(refusal(edit_decision({target("img-x")}).dump(), turn),
                StartsWith("image_edit requires an explicit edit mode, target task/image and parent revision"));
}

TEST(VisualDecode, AnUploadedImageIsEditedOnItsOwn) {
    auto decoded = decode(edit_decision({target("img-u")}, "annotation").dump());
    ASSERT_TRUE(decoded) << decoded.error().display();
    const VisualNormalizedRequest& n = decoded->normalized_request;
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(n.revision_scope, std::nullopt);
    EXPECT_EQ(n.target_task_id, std::nullopt);
    EXPECT_EQ(n.parent_revision_id, std::nullopt);
    EXPECT_EQ(n.target_resource_key, "img-u");
    EXPECT_EQ(n.edit_scope, "current_annotation");
    ASSERT_EQ(n.shot_plan.size(), 1u);
    EXPECT_EQ(n.shot_plan[0].role, "uploaded-image");
    EXPECT_TRUE(n.factual_evidence.empty());
}

TEST(VisualDecode, ADecisionTheContractLetsThroughIsHeldToTheOutputSchema) {
    // The contract leaves a chat's video length alone; the route tool's schema does not.
    const std::string detail = refusal(with_request(chat_decision(), {{"duration", 20}}).dump());
    EXPECT_THAT(detail, StartsWith("tool output is invalid: "));
    EXPECT_THAT(detail, HasSubstr("duration"));
    // The contract's own refusals come first.
    EXPECT_EQ(refusal(with_request(chat_decision(), {{"deleteTargetKeys", {"a", "a"}}}).dump()),
              "delete target fields require the file_delete route");
}

}  // namespace
}  // namespace nuvra::visual_agent
