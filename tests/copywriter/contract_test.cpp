// The copywriter's decision contract: cutting, reading, normalising, the 33 checks in their order, each
// at its boundary, and the output schema as the last step.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/copywriter/contract.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using copywriter_agent::decode_decision;

constexpr std::string_view kPrefix = "copywriter router returned invalid output: ";

const Json kDraft{{"scenario", "短视频带货脚本"},  {"problemSummary", "新品缺少开场钩子"},
                  {"goalSummary", "三秒留人"},      {"methodSteps", {"提炼卖点", "写钩子"}},
                  {"applicability", "美妆新品首发"}, {"platform", nullptr},
                  {"industry", nullptr},            {"category", nullptr},
                  {"knowledgeCategories", Json::array()}};

Json with(Json base, const Json& patch) {
    base.merge_patch(patch);  // a null in the patch removes the key
    return base;
}

Json chat() { return Json{{"route", "chat"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.9}, {"reply", "好的"}}; }

// A ready decision of `route` with its draft and whatever `patch` adds.
Json work(std::string_view route, const Json& patch = Json::object()) {
    return with(Json{{"route", route}, {"ready", true}, {"needsVision", false}, {"confidence", 0.8}, {"experienceDraft", kDraft}},
                patch);
}

// An unready decision of `route`: a clarification.
Json ask(std::string_view route, const Json& patch = Json::object()) {
    return with(Json{{"route", route}, {"ready", false}, {"needsVision", false}, {"confidence", 0.3}, {"reply", "请问是哪个平台？"}},
                patch);
}

Json visuals(std::size_t count, std::string_view size = "1024x1536") {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"prompt", "封面图 " + std::to_string(i)}, {"size", size}});
    return list;
}

struct Context {
    bool inventory = false;
    std::vector<CopywriterHistoryContext> history{};
};

// "(ok)" or the refusal without the display prefix.
std::string verdict(const Json& decision, const Context& context = {}) {
    auto decoded = decode_decision("结果如下：\n" + decision.dump() + "\n以上。", context.inventory, context.history);
    if (decoded) return "(ok)";
    EXPECT_EQ(decoded.error().kind(), CopywriterAgentError::Kind::InvalidOutput);
    const std::string text = decoded.error().display();
    return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : "unprefixed: " + text;
}

struct Case {
    const char* name;
    Json decision;
    std::string expected;
    Context context{};
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(verdict(c.decision, c.context), c.expected) << c.name;
}

TEST(CopywriterContractTest, CuttingAndReading) {
    const auto refusal = [](std::string_view text) {
        auto decoded = decode_decision(text, false, {});
        return decoded ? std::string("(ok)") : decoded.error().display();
    };
    EXPECT_EQ(refusal("没有 JSON"), std::string(kPrefix) + "JSON object start is missing");
    EXPECT_EQ(refusal("{ 还没写完"), std::string(kPrefix) + "JSON object end is missing");
    EXPECT_EQ(refusal("} 然后 {"), std::string(kPrefix) + "JSON object delimiters are reversed");
    EXPECT_EQ(refusal("```json\n" + chat().dump() + "\n```\n请查收"), "(ok)");
    const std::string twice = chat().dump() + "\n" + chat().dump();
    EXPECT_EQ(refusal(twice), std::string(kPrefix) + "trailing characters at line 2 column 1");
    EXPECT_EQ(refusal(R"({"route":"chat"})"), std::string(kPrefix) + "missing field `ready` at line 1 column 16");
}

TEST(CopywriterContractTest, Normalisation) {
    const Json messy = work("short_video_script",
                            {{"platform", " 抖音\u3000"},
                             {"product", "\u3000 "},
                             {"reply", "  好的 "},
                             {"confidence", 1.7},
                             {"routerModel", "gpt"},
                             {"knowledgeScopes", {"short_video_scripts"}},
                             {"knowledgeQuery", " 抖音 美妆 开场 "},
                             {"deleteTargetKeys", Json::array()},
                             {"documentVisuals",
                              {{{"prompt", "  白底主图  "}, {"size", " Portrait "}},
                               {{"prompt", "横图"}, {"size", "16/9"}},
                               {{"prompt", "方图"}, {"size", "SQUARE"}},
                               {{"prompt", "竖图"}, {"size", nullptr}}}}});
    auto decoded = decode_decision(messy.dump(), false, {});
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->platform, "抖音");
    EXPECT_FALSE(decoded->product);
    EXPECT_EQ(decoded->reply, "好的");
    EXPECT_EQ(decoded->knowledge_query, "抖音 美妆 开场");
    EXPECT_EQ(decoded->confidence, 1.0);
    EXPECT_EQ(decoded->router_model, "gemini-3.8-flash");
    EXPECT_EQ(decoded->document_visuals,
              (std::vector<CopywriterDocumentVisual>{
                  {"白底主图", "1024x1536"}, {"横图", "1536x1024"}, {"方图", "1024x1024"}, {"竖图", "1024x1536"}}));

    EXPECT_EQ(decode_decision(with(chat(), {{"confidence", -0.2}}).dump(), false, {})->confidence, 0.0);
    EXPECT_EQ(decode_decision(with(chat(), {{"confidence", 0.05}}).dump(), false, {})->confidence, 0.05);
    EXPECT_EQ(decode_decision(chat().dump(), false, {})->router_model, "gemini-3.8-flash");

    const std::pair<std::string_view, std::string_view> sizes[] = {
        {"", "1024x1536"},          {"  ", "1024x1536"},        {"1:1", "1024x1024"},       {"Square", "1024x1024"},
        {"9:16", "1024x1536"},      {"9/16", "1024x1536"},      {"PORTRAIT", "1024x1536"},  {"Vertical", "1024x1536"},
        {"16:9", "1536x1024"},      {"16/9", "1536x1024"},      {" Landscape", "1536x1024"}, {"1536x1024", "1536x1024"},
        {"1024X1024", "1024X1024"}, {" 竖版 ", "竖版"},         {"4:3", "4:3"},
    };
    for (const auto& [size, settled] : sizes) EXPECT_EQ(copywriter_agent::normalize_visual_size(size), settled) << size;
}

TEST(CopywriterContractTest, ChecksOneToEight) {
    const Json script = work("short_video_script", {{"platform", "抖音"}});
    const Json live = work("live_script", {{"platform", "快手"},
                                           {"liveMode", "平播"},
                                           {"knowledgeScopes", {"live_scripts"}},
                                           {"knowledgeQuery", "快手 美妆 平播"}});
    run({
        {"ready chat without draft", chat(), "(ok)"},
        {"1 chat with a draft", with(chat(), {{"experienceDraft", kDraft}}),
         "ready non-chat routes require one experienceDraft object; chat and unready routes require null"},
        {"1 ready work without a draft", with(script, {{"experienceDraft", nullptr}}),
         "ready non-chat routes require one experienceDraft object; chat and unready routes require null"},
        {"1 unready with a draft", ask("short_video_script", {{"experienceDraft", kDraft}}),
         "ready non-chat routes require one experienceDraft object; chat and unready routes require null"},
        {"2 unready without reply", ask("live_script", {{"reply", nullptr}}),
         "an unready decision requires one clarification reply"},
        {"2 unready with a blank reply", ask("live_script", {{"reply", " \u3000"}}),
         "an unready decision requires one clarification reply"},
        {"unready clarification", ask("live_script"), "(ok)"},
        {"3 scopes without query", work("script_review", {{"knowledgeScopes", {"legal"}}}),
         "knowledgeScopes require knowledgeQuery"},
        {"4 query without scopes", work("script_review", {{"knowledgeQuery", "违规词"}}),
         "knowledgeQuery requires at least one knowledgeScope"},
        {"script with knowledge", with(script, {{"knowledgeScopes", {"short_video_scripts"}}, {"knowledgeQuery", "q"}}), "(ok)"},
        {"script without knowledge", script, "(ok)"},
        {"5 script without platform", with(script, {{"platform", nullptr}}), "short_video_script requires one supported platform"},
        {"5 a longer platform", with(script, {{"platform", "抖音平台"}}), "short_video_script requires one supported platform"},
        {"5 trimmed platform", with(script, {{"platform", " 抖音 "}}), "(ok)"},
        {"5 note with another platform", work("xiaohongshu_graphic_note", {{"platform", "微博"}, {"publishAfterCreation", false}}),
         "short_video_script requires one supported platform"},
        {"5 does not hold unready", ask("short_video_script"), "(ok)"},
        {"6 note with live knowledge",
         work("xiaohongshu_graphic_note",
              {{"platform", "小红书"}, {"publishAfterCreation", false}, {"knowledgeScopes", {"live_scripts"}}, {"knowledgeQuery", "q"}}),
         "short_video_script requires only short_video_scripts knowledge"},
        {"6 a second scope", with(script, {{"knowledgeScopes", {"short_video_scripts", "legal"}}, {"knowledgeQuery", "q"}}),
         "short_video_script requires only short_video_scripts knowledge"},
        {"live", live, "(ok)"},
        {"7 live without platform", with(live, {{"platform", nullptr}}), "live_script requires one supported platform"},
        {"8 live without knowledge", with(live, {{"knowledgeScopes", Json::array()}, {"knowledgeQuery", nullptr}}),
         "live_script requires only live_scripts knowledge"},
        {"8 live with a second scope", with(live, {{"knowledgeScopes", {"live_scripts", "legal"}}}),
         "live_script requires only live_scripts knowledge"},
    });
}

TEST(CopywriterContractTest, ChecksNineToNineteen) {
    const Context history{false, {{"m-1", "user", "上次的脚本"}}};
    const Json office = work("office_document", {{"officeFormats", {"docx"}}, {"documentTitle", "新品文案"}});
    const Json deletion = work("file_delete", {{"needsFileInventory", true}});
    run({
        {"9 cited by hot topics", work("hot_topics", {{"platform", "抖音"}, {"webSearchQuery", "美妆"}, {"sourceMessageId", "m-1"}}),
         "sourceMessageId requires a copywriting or office route", history},
        {"10 unknown candidate", work("script_review", {{"sourceMessageId", "m-2"}}),
         "sourceMessageId must match one recent conversation candidate", history},
        {"10 no candidates", work("script_review", {{"sourceMessageId", "m-1"}}),
         "sourceMessageId must match one recent conversation candidate"},
        {"10 matched after trimming", work("script_review", {{"sourceMessageId", " m-1 "}}), "(ok)", history},
        {"11 knowledge on chat", with(chat(), {{"knowledgeScopes", {"operations"}}, {"knowledgeQuery", "q"}}),
         "knowledge fields require a copywriting or office route"},
        {"12 keys on chat", with(chat(), {{"deleteTargetKeys", {"k"}}}), "delete fields require file_delete"},
        {"12 inventory on chat", with(chat(), {{"needsFileInventory", true}}), "delete fields require file_delete"},
        {"12 no matches unready", ask("chat", {{"deleteNoMatches", true}}), "delete fields require file_delete"},
        {"7 script visuals", work("short_video_script", {{"platform", "抖音"}, {"documentVisuals", visuals(7)}}), "(ok)"},
        {"13 8 script visuals", work("short_video_script", {{"platform", "抖音"}, {"documentVisuals", visuals(8)}}),
         "documentVisuals exceeds 7 images"},
        {"8 office visuals", with(office, {{"documentVisuals", visuals(8)}}), "(ok)"},
        {"14 visual on chat", with(chat(), {{"documentVisuals", visuals(1)}}),
         "documentVisuals require office_document or short_video_script"},
        {"14 visual on file_delete", with(deletion, {{"documentVisuals", visuals(1)}}),
         "documentVisuals require office_document or short_video_script"},
        {"15 empty prompt", with(office, {{"documentVisuals", {{{"prompt", "  "}, {"size", "1:1"}}}}}),
         "documentVisuals contain an invalid prompt or size"},
        {"15 upper-case size", with(office, {{"documentVisuals", visuals(1, "1024X1024")}}),
         "documentVisuals contain an invalid prompt or size"},
        {"15 unready too", ask("short_video_script", {{"documentVisuals", visuals(1, "4:3")}}),
         "documentVisuals contain an invalid prompt or size"},
        {"deletion", deletion, "(ok)"},
        {"16 no outcome", with(deletion, {{"needsFileInventory", false}}), "file_delete requires exactly one terminal outcome"},
        {"16 two outcomes", with(deletion, {{"needsFileInventory", false}, {"deleteTargetKeys", {"k"}}, {"deleteNoMatches", true}}),
         "file_delete requires exactly one terminal outcome", Context{true}},
        {"16 not when unready", ask("file_delete"), "(ok)"},
        {"17 incomplete inventory", with(deletion, {{"needsFileInventory", false}, {"deleteNoMatches", true}}),
         "deleteNoMatches requires complete inventory"},
        {"17 complete inventory", with(deletion, {{"needsFileInventory", false}, {"deleteNoMatches", true}}), "(ok)", Context{true}},
        {"18 formats on chat", with(chat(), {{"officeFormats", {"xlsx"}}}), "office fields require office_document"},
        {"18 title unready", ask("short_video_script", {{"documentTitle", "标题"}}), "office fields require office_document"},
        {"19 review to the desktop", work("script_review", {{"saveToDesktop", true}}),
         "saveToDesktop requires a supported material, office or capture route"},
        {"19 capture to the desktop", work("short_video_capture", {{"videoUrl", "https://v.douyin.com/x"}, {"saveToDesktop", true}}),
         "(ok)"},
        {"office to the desktop", with(office, {{"saveToDesktop", true}}), "(ok)"},
    });
}

TEST(CopywriterContractTest, ChecksTwentyToThirtyThree) {
    const Json note = work("xiaohongshu_graphic_note", {{"platform", "小红书"}, {"publishAfterCreation", false}});
    const Json live = work("live_script", {{"platform", "抖音"},
                                           {"liveMode", "硬憋单"},
                                           {"knowledgeScopes", {"live_scripts"}},
                                           {"knowledgeQuery", "q"}});
    const std::string retired = "小红书自动发布已移除，请使用桌面素材包手动发布";
    run({
        {"note", note, "(ok)"},
        {"20 note without the flag", with(note, {{"publishAfterCreation", nullptr}}),
         "xiaohongshu_graphic_note requires explicit publishAfterCreation"},
        {"20 unready note without the flag", ask("xiaohongshu_graphic_note"),
         "xiaohongshu_graphic_note requires explicit publishAfterCreation"},
        {"unready note with the flag", ask("xiaohongshu_graphic_note", {{"publishAfterCreation", false}}), "(ok)"},
        {"21 note to publish", with(note, {{"publishAfterCreation", true}}), retired},
        {"22 chat to publish", with(chat(), {{"publishAfterCreation", true}}),
         "publishAfterCreation requires xiaohongshu_graphic_note"},
        {"chat with the flag false", with(chat(), {{"publishAfterCreation", false}}), "(ok)"},
        {"23 publishing, unready", ask("xiaohongshu_publish"), retired},
        {"23 publishing, ready", work("xiaohongshu_publish"), retired},
        {"24 office without title", work("office_document", {{"officeFormats", {"docx"}}}), "office_document requires format and title"},
        {"24 office without formats", work("office_document", {{"documentTitle", "t"}}), "office_document requires format and title"},
        {"hot topics", work("hot_topics", {{"platform", "抖音"}, {"webSearchQuery", "美妆"}}), "(ok)"},
        {"25 hot topics on 快手", work("hot_topics", {{"platform", "快手"}, {"webSearchQuery", "美妆"}}),
         "hot_topics requires platform=抖音 and webSearchQuery"},
        {"25 hot topics without a direction", work("hot_topics", {{"platform", "抖音"}}),
         "hot_topics requires platform=抖音 and webSearchQuery"},
        {"26 capture without link", work("short_video_capture"), "short_video_capture requires videoUrl"},
        {"27 reverse without video", work("video_reverse"), "video_reverse requires sourceVideoName"},
        {"browser", work("browser_automation", {{"targetUrl", "http://"}, {"browserGoal", "读取标题"}}), "(ok)"},
        {"28 upper-case scheme", work("browser_automation", {{"targetUrl", "HTTPS://example.com"}, {"browserGoal", "读"}}),
         "browser_automation requires HTTP(S) targetUrl and browserGoal"},
        {"28 without goal", work("browser_automation", {{"targetUrl", "https://example.com"}}),
         "browser_automation requires HTTP(S) targetUrl and browserGoal"},
        {"29 confirmation", with(chat(), {{"requiresConfirmation", true}}),
         "xiaohongshu publishing fields require xiaohongshu_publish"},
        {"29 publish action", with(chat(), {{"xiaohongshuAction", {{"title", "t"}, {"body", "b"}}}}),
         "xiaohongshu publishing fields require xiaohongshu_publish"},
        {"api", work("api_read", {{"apiUrl", "https://api.example.com/v1"}}), "(ok)"},
        {"30 api over ftp", work("api_read", {{"apiUrl", "ftp://api.example.com"}}), "api_read requires HTTP(S) apiUrl"},
        {"live", live, "(ok)"},
        {"31 live without mode", with(live, {{"liveMode", " "}}), "live_script requires liveMode"},
        {"32 chat needing vision", with(chat(), {{"needsVision", true}, {"reply", nullptr}}),
         "vision execution requires sourceAttachmentName"},
        {"32 any route", work("short_video_script", {{"platform", "抖音"}, {"needsVision", true}}),
         "vision execution requires sourceAttachmentName"},
        {"chat seeing an image", with(chat(), {{"needsVision", true}, {"reply", nullptr}, {"sourceAttachmentName", "a.png"}}),
         "(ok)"},
        {"33 chat without reply", with(chat(), {{"reply", nullptr}}), "chat requires reply or vision execution"},
    });
}

// The route tool's output schema is held after the 33 checks, inside the decode step, so that what it
// refuses still gets the repair call.
TEST(CopywriterContractTest, TheOutputSchemaIsTheLastStep) {
    const Json script = work("short_video_script", {{"platform", "抖音"}});
    const Json office = work("office_document", {{"officeFormats", {"docx"}}, {"documentTitle", "新品文案"}});
    const Json review = work("script_review", {{"knowledgeQuery", "违规词"}});
    Json many_keys = Json::array();
    for (int i = 0; i < 501; ++i) many_keys.push_back("k" + std::to_string(i));
    Json bad_draft = kDraft;
    bad_draft["scenario"] = "";
    const std::string long_id(129, 'm');

    struct SchemaCase {
        const char* name;
        Json decision;
        std::string field;  // empty: accepted
        Context context{};
    };
    const std::vector<SchemaCase> cases{
        {"chat on another platform", with(chat(), {{"platform", "微博"}}), "/platform"},
        {"duration 1", with(script, {{"durationSeconds", 1}}), ""},
        {"duration 86400", with(script, {{"durationSeconds", 86400}}), ""},
        {"duration 0", with(script, {{"durationSeconds", 0}}), "/durationSeconds"},
        {"duration 86401", with(script, {{"durationSeconds", 86401}}), "/durationSeconds"},
        {"8 office visuals", with(office, {{"documentVisuals", visuals(8)}}), ""},
        {"12 office visuals", with(office, {{"documentVisuals", visuals(12)}}), "/documentVisuals"},
        {"repeated scope", with(review, {{"knowledgeScopes", {"legal", "legal"}}}), "/knowledgeScopes"},
        {"repeated format", with(office, {{"officeFormats", {"docx", "docx"}}}), "/officeFormats"},
        {"repeated delete key", work("file_delete", {{"deleteTargetKeys", {"k", "k"}}}), "/deleteTargetKeys"},
        {"501 delete keys", work("file_delete", {{"deleteTargetKeys", many_keys}}), "/deleteTargetKeys"},
        {"long attachment name", with(chat(), {{"sourceAttachmentName", std::string(256, 'a')}}), "/sourceAttachmentName"},
        {"long video name", work("video_reverse", {{"sourceVideoName", std::string(256, 'v')}}), "/sourceVideoName"},
        {"long message id", work("script_review", {{"sourceMessageId", long_id}}), "/sourceMessageId",
         Context{false, {{long_id, "user", "x"}}}},
        {"draft the draft schema refuses", with(script, {{"experienceDraft", bad_draft}}), "/experienceDraft"},
    };
    for (const SchemaCase& c : cases) {
        const std::string got = verdict(c.decision, c.context);
        if (c.field.empty()) {
            EXPECT_EQ(got, "(ok)") << c.name;
            continue;
        }
        EXPECT_TRUE(got.starts_with("tool output is invalid: ")) << c.name << ": " << got;
        EXPECT_NE(got.find(c.field), std::string::npos) << c.name << ": " << got;
    }
}

}  // namespace
}  // namespace nuvra
