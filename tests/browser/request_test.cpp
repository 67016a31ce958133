// The browser request: its JSON form, the general validation with its resolved paths, the Dou Store and
// Xiaohongshu checks in their order, and the two tool definitions' schemas.

#include "browser/browser_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/browser_tool.hpp"
#include "common/fs.hpp"
#include "support/temp_home.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

std::expected<BrowserToolRequest, std::string> decode(const Json& value) {
    return json_record::from_value<BrowserToolRequest>(value);
}

TEST(BrowserRequestJson, DecodesObjectsAndFullArraysWithStrictTypes) {
    auto decoded = decode(Json::parse(R"({"operation":"open","profileId":"p","url":"http://a","extra":1})"));
    ASSERT_TRUE(decoded) << decoded.error();
    // Unknown keys are dropped; all fifteen keys are written, sorted, absent ones null.
    EXPECT_EQ(browser_request::to_json(*decoded).dump(),
              R"({"capabilityId":null,"destination":null,"douStoreAction":null,"fullPage":null,)"
              R"("industryMarketSelection":null,"limit":null,"operation":"open","paths":null,"profileId":"p",)"
              R"("query":null,"selectionSpec":null,"selector":null,"text":null,"url":"http://a",)"
              R"("xiaohongshuAction":null})");

    Json fifteen = Json::array({"collect_xiaohongshu_notes", "p"});
    for (int i = 0; i < 12; ++i) fifteen.push_back(nullptr);
    fifteen.push_back(5);
    auto from_array = decode(fifteen);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->limit, 5u);
    fifteen.push_back(nullptr);
    EXPECT_FALSE(decode(fifteen));

    // The nested records: a note from two values, an industry selection from an array; a write action
    // only from an object.
    auto nested = decode(Json::parse(R"({"operation":"x","profileId":"p","xiaohongshuAction":["t","b"],
        "industryMarketSelection":["1",["服饰"]],"douStoreAction":{"startAt":"a","type":"store_coupon",
        "activityName":"n","endAt":"e","thresholdYuan":100,"reductionYuan":5,"title":"ignored"}})"));
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->xiaohongshu_action->topics, std::vector<std::string>{});
    EXPECT_EQ(nested->industry_market_selection->selected_category_path, std::vector<std::string>{"服饰"});
    const Json written = browser_request::to_json(*nested);
    EXPECT_EQ(written["xiaohongshuAction"].dump(), R"({"body":"b","title":"t","topics":[]})");
    EXPECT_EQ(written["douStoreAction"]["issueQuantity"], nullptr);

    for (const char* bad : {
             R"({"profileId":"p"})",
             R"({"operation":"open","profileId":"p","limit":-1})",
             R"({"operation":"open","profileId":"p","limit":1.5})",
             R"({"operation":"open","profileId":"p","fullPage":"true"})",
             R"({"operation":"open","profileId":"p","paths":[1]})",
             R"({"operation":"open","profileId":"p","url":5})",
             R"({"operation":"open","profileId":"p","douStoreAction":["store_coupon"]})",
             R"({"operation":"open","profileId":"p","douStoreAction":{"type":"refund"}})",
             R"({"operation":"open","profileId":"p","xiaohongshuAction":{"title":"t"}})",
             R"({"operation":"open","profileId":"p","selectionSpec":{"resultLimit":2.5,"scoreWeights":[1,0,0,0,0]}})",
             R"("open")",
         })
        EXPECT_FALSE(decode(Json::parse(bad))) << bad;
    EXPECT_EQ(decode(Json::parse(R"({"profileId":"p"})")).error(), "missing field `operation`");
}

class BrowserValidationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = stdfs::canonical(dir.path());
        auto created = FileToolService::create(root / "config", root / "workspaces");
        ASSERT_TRUE(created) << created.error().display();
        files = *created;
        workspaces = root / "workspaces";
        for (const char* name : {"a.png", "b.png", "c.png"}) ASSERT_TRUE(fs::write_file(workspaces / name, "img"));
        ASSERT_TRUE(fs::write_file(root / "outside.png", "img"));
    }

    // "" when the request passes, else the error's text; `request` keeps what validation made of it.
    std::string check(const Json& value, BrowserToolRequest* out = nullptr) {
        auto decoded = decode(value);
        if (!decoded) return "decode: " + decoded.error();
        auto valid = validate_browser_request(*decoded, *files);
        if (out) *out = *decoded;
        return valid ? "" : valid.error().display();
    }

    std::string check(const std::string& text) { return check(Json::parse(text)); }

    test::TempDir dir;
    stdfs::path root, workspaces;
    std::shared_ptr<FileToolService> files;
};

TEST_F(BrowserValidationTest, GeneralStepsRunInOrder) {
    const std::string ws = workspaces.string();
    const std::string long_id(128, 'a');
    struct Case {
        std::string request;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"operation":"open","profileId":")" + long_id + R"(","url":"http://x"})", ""},
        {R"({"operation":"open","profileId":")" + long_id + R"(a","url":"http://x"})", "invalid browser request: invalid profile id"},
        {R"({"operation":"open","profileId":"","url":"http://x"})", "invalid browser request: invalid profile id"},
        {R"({"operation":"open","profileId":"a b","url":"http://x"})", "invalid browser request: invalid profile id"},
        {R"({"operation":"open","profileId":"é","url":"http://x"})", "invalid browser request: invalid profile id"},
        {R"({"operation":"open","profileId":".","url":"http://x"})", "invalid browser request: invalid profile id"},
        {R"({"operation":"open","profileId":"..","url":"http://x"})", "invalid browser request: invalid profile id"},
        {R"({"operation":"open","profileId":"...","url":"http://x"})", ""},
        {R"({"operation":"open","profileId":"p","url":"HTTP://x"})", "invalid browser request: open requires an HTTP(S) URL"},
        {R"({"operation":"type","profileId":"p","selector":"#q"})", ""},
        {R"({"operation":"click","profileId":"p","selector":""})", "invalid browser request: operation requires a selector"},
        {R"({"operation":"upload","profileId":"p","paths":[]})", "invalid browser request: operation requires a selector"},
        {R"({"operation":"upload","profileId":"p","selector":"#f","paths":[]})", "invalid browser request: upload requires paths"},
        {R"({"operation":"download","profileId":"p","selector":"#d"})", "invalid browser request: operation requires a destination"},
        {R"({"operation":"screenshot","profileId":"p"})", "invalid browser request: operation requires a destination"},
        {R"({"operation":"search","profileId":"p","query":"q","url":"ftp://x"})",
         "invalid browser request: search requires a query and HTTP(S) provider URL"},
        {R"({"operation":"read_page","profileId":"p","destination":")" + ws + R"(/a.png"})",
         "invalid browser request: destination already exists"},
        {R"({"operation":"health","profileId":"p","url":"x","selector":"y","text":"z","fullPage":false})", ""},
        {R"({"operation":"open","profileId":"p","url":"http://x","capabilityId":"dou_store:/ffa/","limit":3})",
         "invalid browser request: capabilityId is accepted only by fixed Dou Store capability operations"},
        {R"({"operation":"open","profileId":"p","url":"http://x","limit":3})",
         "invalid browser request: limit is accepted only by the fixed Xiaohongshu note collector"},
        {R"({"operation":"collect_dou_store_capability","profileId":"p","capabilityId":"dou_store:/ffa/"})", ""},
        {R"({"operation":"collect_dou_store_capability","profileId":"p","capabilityId":"dou_store:/ffa/ x"})",
         "invalid browser request: Dou Store capability collection requires a valid fixed capabilityId"},
        {R"({"operation":"collect_dou_store_capability","profileId":"p","capabilityId":"dou_store:/ffa/)" +
             std::string(146, 'a') + R"("})",
         "invalid browser request: Dou Store capability collection requires a valid fixed capabilityId"},
        {R"({"operation":"collect_dou_store_capability","profileId":"p","capabilityId":"dou_store_compass:/shop/chance/category-overview"})",
         ""},
        {R"({"operation":"collect_dou_store_capability","profileId":"p","capabilityId":"dou_store_compass:/shop/chance/category-overview/x"})",
         "invalid browser request: Dou Store capability collection requires a valid fixed capabilityId"},
        {R"({"operation":"collect_dou_store_capability","profileId":"p","capabilityId":"dou_store:/ffa/","fullPage":false})",
         "invalid browser request: Dou Store capability collection requires a valid fixed capabilityId"},
        {R"({"operation":"capture_short_video","profileId":"p","url":"ftp://x"})",
         "invalid browser request: operation requires a destination"},
        {R"({"operation":"Open","profileId":"p"})", "invalid browser request: unsupported browser operation"},
        {R"({"operation":"open","profileId":"p","url":"http://x","paths":[")" + root.string() + R"(/outside.png"]})",
         "path is outside authorized directories: " + root.string() + "/outside.png"},
        {R"({"operation":"open","profileId":"p","url":"http://x","paths":[")" + ws + R"(/gone.png"]})",
         "path does not exist: " + ws + "/gone.png"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.request), c.error) << c.request;

    // An unknown operation still had its destination's folders made.
    EXPECT_EQ(check(R"({"operation":"nope","profileId":"p","destination":")" + ws + R"(/new/dir/x.png"})"),
              "invalid browser request: unsupported browser operation");
    EXPECT_TRUE(stdfs::is_directory(workspaces / "new/dir"));
}

TEST_F(BrowserValidationTest, PathsAndDestinationAreReplacedByTheirResolvedForms) {
    stdfs::create_directory_symlink(workspaces, root / "via-link");
    ASSERT_TRUE(files->authorize_root(root / "via-link"));
    BrowserToolRequest request;
    EXPECT_EQ(check(Json{{"operation", "upload"},
                         {"profileId", "p"},
                         {"selector", "#f"},
                         {"paths", {(root / "via-link/a.png").string(), (workspaces / "./b.png").string()}},
                         {"destination", (root / "via-link/shots/out.png").string()}},
                    &request),
              "");
    EXPECT_EQ(*request.paths, (std::vector<std::string>{(workspaces / "a.png").string(), (workspaces / "b.png").string()}));
    EXPECT_EQ(*request.destination, (workspaces / "shots/out.png").string());
    EXPECT_TRUE(stdfs::is_directory(workspaces / "shots"));

    // A destination that is a dangling link is refused before it could be followed; so are a relative
    // one and one with "..".
    stdfs::create_symlink(root / "nowhere.png", workspaces / "dangling.png");
    EXPECT_NE(check(Json{{"operation", "screenshot"}, {"profileId", "p"}, {"destination", (workspaces / "dangling.png").string()}}),
              "");
    EXPECT_FALSE(stdfs::exists(root / "nowhere.png"));
    EXPECT_NE(check(std::string(R"({"operation":"screenshot","profileId":"p","destination":"out.png"})")), "");
    EXPECT_EQ(check(Json{{"operation", "screenshot"}, {"profileId", "p"}, {"destination", (workspaces / "a/../b.png").string()}}),
              "invalid file operation: an absolute normalized path is required");
}

TEST_F(BrowserValidationTest, ShortVideoPagesLieOnTheFourDomains) {
    for (const char* url : {"https://www.douyin.com/video/1", "https://v.douyin.com/x", "https://iesdouyin.com/s",
                            "https://www.xiaohongshu.com/explore/1", "https://xhslink.com/a", "https://WWW.Douyin.com/v"})
        EXPECT_TRUE(browser_request::is_short_video_page_url(url)) << url;
    for (const char* url : {"http://www.douyin.com/video/1", "https://douyin.com.evil.example/v",
                            "https://notdouyin.com/v", "https://example.com/?u=douyin.com", "douyin.com/v", "https://"})
        EXPECT_FALSE(browser_request::is_short_video_page_url(url)) << url;
}

// The Dou Store and Xiaohongshu checks with the edge cases that tell their rules apart.
TEST_F(BrowserValidationTest, ShopAndNoteChecksKeepTheirOrderAndMessages) {
    const std::string ws = workspaces.string();
    const auto coupon = [](const std::string& fields, const std::string& extra = "") {
        return R"({"operation":"execute_dou_store_write_action","profileId":"p","capabilityId":"dou_store:/ffa/marketing/coupon/home",)"
               R"("douStoreAction":{"type":"store_coupon","activityName":"满减","startAt":"a","endAt":"b",)" +
               fields + "}" + extra + "}";
    };
    const auto discount = [](const std::string& product, const std::string& name = "限时") {
        return R"({"operation":"execute_dou_store_write_action","profileId":"p","capabilityId":"dou_store:/ffa/marketing/tools/limitsales",)"
               R"("douStoreAction":{"type":"product_discount","activityName":")" + name +
               R"(","startAt":"a","endAt":"b","productId":")" + product + R"(","discountPriceYuan":9.9}})";
    };
    const auto publish = [&](int aux, int paths) {
        Json names = Json::array();
        for (int i = 0; i < aux; ++i) names.push_back("aux" + std::to_string(i));
        Json list = Json::array();
        for (int i = 0; i < paths; ++i) list.push_back(ws + "/" + std::string(1, static_cast<char>('a' + i % 3)) + ".png");
        return Json{{"operation", "execute_dou_store_write_action"},
                    {"profileId", "p"},
                    {"capabilityId", "dou_store:/ffa/g/create"},
                    {"paths", list},
                    {"douStoreAction",
                     {{"type", "product_publish"}, {"title", "新品"}, {"mainImageAttachmentName", "main"},
                      {"auxiliaryImageAttachmentNames", names}}}}
            .dump();
    };
    const auto selection = [](const std::string& spec, const std::string& extra = "") {
        return R"({"operation":"collect_dou_store_selection","profileId":"p","capabilityId":"dou_store:/ffa/distribution-selected/",)"
               R"("selectionSpec":)" + spec + extra + "}";
    };
    const auto weights = [](const std::string& w) { return R"({"resultLimit":10,"scoreWeights":)" + w + "}"; };
    const auto industry = [](const std::string& path) {
        return R"({"operation":"collect_dou_store_industry_market","profileId":"p","capabilityId":"dou_store_compass:/shop/chance/category-overview",)"
               R"("industryMarketSelection":{"selectedCategoryId":"20000","selectedCategoryPath":)" + path + "}}";
    };
    const auto note = [&](const std::string& action, const std::string& extra = "", int paths = 1) {
        Json list = Json::array();
        for (int i = 0; i < paths; ++i) list.push_back(ws + "/a.png");
        return R"({"operation":"prepare_xiaohongshu_note","profileId":"p","paths":)" + list.dump() +
               R"(,"xiaohongshuAction":)" + action + extra + "}";
    };
    const auto collect = [](const std::string& fields) {
        return R"({"operation":"collect_xiaohongshu_notes","profileId":"p")" + fields + "}";
    };
    const std::string cn25 = "一二三四五六七八九十一二三四五六七八九十一二三四五";
    const std::string title20 = "一二三四五六七八九十一二三四五六七八九十";

    const std::string kCoupon = "invalid browser request: invalid store coupon payload";
    const std::string kDiscount = "invalid browser request: invalid product discount payload";
    const std::string kPublish = "invalid browser request: invalid product publish payload or image binding";
    const std::string kFilters = "invalid browser request: invalid Dou Store selection filters";
    const std::string kWeights =
        "invalid browser request: Dou Store selection score weights must be finite, between 0 and 1, and sum to 1";
    const std::string kIndustry = "invalid browser request: invalid Dou Store industry category selection";
    const std::string kNote = "invalid browser request: invalid Xiaohongshu note payload";
    const std::string kCollect = "invalid browser request: Xiaohongshu note collection accepts only a bounded limit";
    const std::string w02 = "[0.2,0.2,0.2,0.2,0.2]";
    std::string topics10 = "[", topics11;
    for (int i = 0; i < 10; ++i) topics10 += std::string(i ? "," : "") + "\"t\"";
    topics11 = topics10 + ",\"t\"]";
    topics10 += "]";

    struct Case {
        std::string request;
        std::string error;
    };
    const std::vector<Case> cases{
        {coupon(R"("thresholdYuan":100,"reductionYuan":99.99)"), ""},
        {coupon(R"("thresholdYuan":100,"reductionYuan":99.99,"issueQuantity":10000000)"), ""},
        {coupon(R"("thresholdYuan":100,"reductionYuan":100)"), kCoupon},
        {coupon(R"("thresholdYuan":100,"reductionYuan":0)"), kCoupon},
        {coupon(R"("thresholdYuan":0,"reductionYuan":0.5)"), kCoupon},
        {coupon(R"("thresholdYuan":100,"reductionYuan":5,"issueQuantity":0)"), kCoupon},
        {coupon(R"("thresholdYuan":100,"reductionYuan":5)", R"(,"paths":[])"), kCoupon},
        {discount("0123"), ""},
        {discount(" 0123"), kDiscount},
        {discount(std::string(65, '1')), kDiscount},
        {discount("1", cn25), ""},
        {discount("1", "  " + cn25 + " "), ""},
        {discount("1", cn25 + "六"), kDiscount},
        {publish(2, 3), ""},
        {publish(2, 2), kPublish},
        {publish(5, 6), kPublish},
        {R"({"operation":"execute_dou_store_write_action","profileId":"p","capabilityId":"dou_store:/ffa/g/create",)"
         R"("douStoreAction":{"type":"store_coupon","activityName":"n","startAt":"a","endAt":"b","thresholdYuan":100,"reductionYuan":5}})",
         kCoupon},
        {R"({"operation":"execute_dou_store_write_action","profileId":"p","url":"https://x"})",
         "invalid browser request: Dou Store writes reject caller URLs, selectors and generic browser fields"},
        {R"({"operation":"execute_dou_store_write_action","profileId":"p"})",
         "invalid browser request: Dou Store write requires capabilityId"},
        {R"({"operation":"execute_dou_store_write_action","profileId":"p","capabilityId":"dou_store:/ffa/g/create"})",
         "invalid browser request: Dou Store write requires douStoreAction"},
        {selection(weights(w02)), ""},
        {selection(weights("[-0.0,0.25,0.25,0.25,0.25]")), ""},
        {selection(weights("[0.2,0.2,0.2,0.2,0.201]")), kWeights},
        {selection(weights("[1.2,-0.2,0,0,0]")), kWeights},
        {selection(R"({"minPriceYuan":10,"maxPriceYuan":5,"resultLimit":10,"scoreWeights":)" + w02 + "}"), kFilters},
        {selection(R"({"minPriceYuan":5,"maxPriceYuan":5,"resultLimit":10,"scoreWeights":)" + w02 + "}"), ""},
        {selection(R"({"resultLimit":0,"scoreWeights":)" + w02 + "}"), kFilters},
        {selection(R"({"resultLimit":51,"scoreWeights":)" + w02 + "}"), kFilters},
        {selection(R"({"categoryQuery":"   ","resultLimit":5,"scoreWeights":)" + w02 + "}"), kFilters},
        {selection(weights(w02), R"(,"paths":[])"),
         "invalid browser request: Dou Store selection requires its fixed capability and rejects generic browser fields"},
        {R"({"operation":"collect_dou_store_selection","profileId":"p","capabilityId":"dou_store:/ffa/distribution-selected/"})",
         "invalid browser request: Dou Store selection requires selectionSpec"},
        {industry(R"(["服饰","女装"])"), ""},
        {industry("[]"), kIndustry},
        {industry(R"(["1","2","3","4","5","6","7"])"), kIndustry},
        {industry(R"(["服饰"," "])"), kIndustry},
        {note(R"({"title":")" + title20 + R"(","body":"b"})"), ""},
        {note(R"({"title":" )" + title20 + R"(","body":"b"})"), kNote},
        {note(R"({"title":"   ","body":"b"})"), kNote},
        {note(R"({"title":"t","body":")" + std::string(10'000, 'b') + R"("})"), ""},
        {note(R"({"title":"t","body":")" + std::string(10'001, 'b') + R"("})"), kNote},
        {note(R"({"title":"t","body":"b","topics":)" + topics10 + "}"), ""},
        {note(R"({"title":"t","body":"b","topics":)" + topics11 + "}"), kNote},
        {note(R"({"title":"t","body":"b","topics":[")" + std::string(50, 'x') + R"("]})"), ""},
        {note(R"({"title":"t","body":"b","topics":[")" + std::string(51, 'x') + R"("]})"), kNote},
        {note(R"({"title":"t","body":"b","topics":[""]})"), kNote},
        {note(R"({"title":"t","body":"b"})", "", 18), ""},
        {note(R"({"title":"t","body":"b"})", "", 19), kNote},
        {note(R"({"title":"t","body":"b"})", "", 0), kNote},
        {R"({"operation":"prepare_xiaohongshu_note","profileId":"p","xiaohongshuAction":{"title":"t","body":"b"}})",
         "invalid browser request: Xiaohongshu prepare requires image paths"},
        {R"({"operation":"publish_xiaohongshu_note","profileId":"p"})",
         "invalid browser request: Xiaohongshu prepare requires xiaohongshuAction"},
        {note(R"({"title":"t","body":"b"})", R"(,"url":"https://x")"),
         "invalid browser request: Xiaohongshu prepare rejects generic browser fields"},
        {note(R"({"title":")" + title20 + R"(一","body":"b"})", R"(,"url":"https://x")"), kNote},
        {collect(R"(,"limit":1)"), ""},
        {collect(R"(,"limit":100)"), ""},
        {collect(R"(,"limit":0)"), kCollect},
        {collect(R"(,"limit":101)"), kCollect},
        {collect(""), kCollect},
        {collect(R"(,"limit":5,"fullPage":false)"), kCollect},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.request), c.error) << c.request;
}

std::string schema_check(const Json& schema, const Json& value) {
    auto checked = tool_registry::validate_json(schema, value);
    return checked ? "" : "refused";
}

TEST(BrowserDefinitions, RegisterAndCheckTheirSchemas) {
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_tool(browser_executor::browser_definition()));
    ASSERT_TRUE(registry.register_tool(browser_executor::short_video_capture_definition()));
    const ToolDefinition browser = browser_executor::browser_definition();
    EXPECT_EQ(browser.input_schema["properties"]["operation"]["enum"].size(), 22u);
    EXPECT_EQ(browser.execution.timeout_ms, 1'200'000u);
    EXPECT_EQ(browser_executor::short_video_capture_definition().execution.timeout_ms, 240'000u);
    // (risk, side effect): high risk, acting on outside services; medium risk, creating local files.
    const auto levels = [](const ToolDefinition& d) { return std::pair<int, int>{d.risk_level, d.side_effect_level}; };
    EXPECT_EQ(levels(browser), (std::pair{2, 4}));
    EXPECT_EQ(levels(browser_executor::short_video_capture_definition()), (std::pair{1, 2}));

    const Json& in = browser.input_schema;
    const auto op = [](const char* operation, Json extra = Json::object()) {
        Json value{{"operation", operation}, {"profileId", "p"}};
        value.update(extra);
        return value;
    };
    struct Case {
        Json value;
        bool passes;
    };
    const std::vector<Case> inputs{
        {op("read_page"), true},
        {op("capture_short_video"), false},
        {op("health"), false},
        {op("read_page", {{"profileId", std::string(129, 'a')}}), false},
        {op("read_page", {{"profileId", "a b"}}), false},
        {op("read_page", {{"limit", 0}}), false},
        {op("read_page", {{"limit", 101}}), false},
        {op("read_page", {{"limit", 100}}), true},
        {op("read_page", {{"limit", nullptr}}), true},
        {op("read_page", {{"capabilityId", std::string(160, 'c')}}), true},
        {op("read_page", {{"capabilityId", std::string(161, 'c')}}), false},
        {op("read_page", {{"xiaohongshuAction", {{"title", ""}, {"body", "b"}, {"topics", Json::array()}}}}), false},
        {op("read_page", {{"xiaohongshuAction", {{"title", std::string(21, 't')}, {"body", "b"}, {"topics", Json::array()}}}}), false},
        {op("read_page", {{"xiaohongshuAction", {{"title", "t"}, {"body", "b"}, {"topics", Json::array()}, {"x", 1}}}}), false},
        {op("read_page", {{"xiaohongshuAction", {{"title", "t"}, {"body", "b"}, {"topics", Json::array()}}}}), true},
        {op("read_page", {{"paths", Json::array()}}), true},
        {op("read_page", {{"unknown", 1}}), false},
    };
    for (const Case& c : inputs) EXPECT_EQ(schema_check(in, c.value), c.passes ? "" : "refused") << c.value.dump();
    EXPECT_EQ(schema_check(browser.output_schema, Json::object()), "");

    const Json out = browser_executor::short_video_capture_definition().output_schema;
    const Json good{{"status", "downloaded"}, {"platform", "douyin"}, {"pageUrl", "u"}, {"title", "t"},
                    {"path", "/p"},          {"mimeType", "video/mp4"}, {"sizeBytes", 1}};
    EXPECT_EQ(schema_check(out, good), "");
    for (const Json& change : {Json{{"status", "waiting_user"}}, Json{{"sizeBytes", 0}}, Json{{"extra", "x"}}}) {
        Json bad = good;
        bad.update(change);
        EXPECT_EQ(schema_check(out, bad), "refused") << change.dump();
    }
}

}  // namespace
}  // namespace nuvra
