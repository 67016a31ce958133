#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experts/designer/records.hpp"

namespace nuvra::ecommerce_designer {
namespace {

using json_record::Json;

struct Case {
    std::string json;
    const char* error;  // the reader's exact message, or nullptr when the value reads
};

template <class T>
void expect_value_reads(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto read = json_record::from_value<T>(Json::parse(c.json));
        if (c.error == nullptr) {
            EXPECT_TRUE(read) << c.json << " -> " << read.error();
        } else {
            EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << c.json;
        }
    }
}

template <class T>
void expect_text_reads(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto read = json_record::from_text<T>(c.json);
        if (c.error == nullptr) {
            EXPECT_TRUE(read) << c.json << " -> " << read.error();
        } else {
            EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << c.json;
        }
    }
}

const char* const kShot = R"({"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a"})";
const char* const kFact = R"({"id":"f1","statement":"s","sourceType":"user_text","sourceImageKey":null,"requiredInImage":true})";

std::string snapshot_json(const std::string& extra = "") {
    return R"({"path":"/p/a.png","filename":"a.png","width":10,"height":20,"sizeBytes":30,"sha256":"ab")" + extra + "}";
}

std::string input_json(const std::string& extra = "") {
    return R"({"intent":"main_image","sources":[)" + snapshot_json() +
           R"(],"prompt":"p","count":2,"size":"1024x1024","saveToDesktop":false)" + extra + "}";
}

// ----------------------------------------------------------------------------------- request

TEST(DesignRequestRecordTest, ReaderTable) {
    const std::string thirteen = R"([null,null,null,"image_edit",[],[],"p",null,null,[],[],null,null])";
    const std::string fourteen = R"([null,null,null,"image_edit",[],[],"p",null,null,[],[],null,null,true])";
    const std::string twelve = R"([null,null,null,"image_edit",[],[],"p",null,null,[],[],null])";
    const std::string fifteen = R"([null,null,null,"image_edit",[],[],"p",null,null,[],[],null,null,true,1])";
    expect_value_reads<EcommerceDesignInput>({
        {R"({"sourcePaths":[],"prompt":"p","future":1})", nullptr},
        {R"({"sourcePaths":[],"prompt":""})", nullptr},
        {R"({"prompt":"p"})", "missing field `sourcePaths`"},
        {R"({})", "missing field `sourcePaths`"},
        {R"({"sourcePaths":[]})", "missing field `prompt`"},
        {R"("x")", "invalid type: string \"x\", expected struct EcommerceDesignInput"},
        {R"({"sourcePaths":[],"prompt":"p","saveToDesktop":null})", "invalid type: null, expected a boolean"},
        {R"({"sourcePaths":null,"prompt":"p"})", "invalid type: null, expected a sequence"},
        {R"({"sourcePaths":[],"prompt":"p","shotPlan":null})", "invalid type: null, expected a sequence"},
        {R"({"sourcePaths":[],"prompt":"p","factualEvidence":null})", "invalid type: null, expected a sequence"},
        {R"({"sourcePaths":[],"prompt":"p","sourceImageKeys":null})", "invalid type: null, expected a sequence"},
        {R"({"sourcePaths":[1],"prompt":"p"})", "invalid type: integer `1`, expected a string"},
        {R"({"sourcePaths":[],"prompt":"p","count":0})", nullptr},
        {R"({"sourcePaths":[],"prompt":"p","count":255})", nullptr},
        {R"({"sourcePaths":[],"prompt":"p","count":null})", nullptr},
        {R"({"sourcePaths":[],"prompt":"p","count":256})", "invalid value: integer `256`, expected u8"},
        {R"({"sourcePaths":[],"prompt":"p","count":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"sourcePaths":[],"prompt":"p","count":2.5})", "invalid type: floating point `2.5`, expected u8"},
        {R"({"sourcePaths":[],"prompt":"p","count":2.0})", "invalid type: floating point `2.0`, expected u8"},
        {R"({"sourcePaths":[],"prompt":"p","intent":null})", nullptr},
        {R"({"sourcePaths":[],"prompt":"p","intent":{"image_edit":null}})", nullptr},
        {R"({"sourcePaths":[],"prompt":"p","intent":"poster"})",
         "unknown variant `poster`, expected one of `image_generate`, `main_image`, `detail_images`, `image_edit`"},
        {R"({"sourcePaths":[],"prompt":"p","intent":"Main_Image"})",
         "unknown variant `Main_Image`, expected one of `image_generate`, `main_image`, `detail_images`, `image_edit`"},
        {R"({"sourcePaths":[],"prompt":"p","intent":3})", "invalid type: integer `3`, expected string or map"},
        {R"({"sourcePaths":[],"prompt":"p","setType":"standard"})",
         "unknown variant `standard`, expected `standard_full` or `custom`"},
        {R"({"sourcePaths":[],"prompt":"p","setType":"custom"})", nullptr},
        {R"({"sourcePaths":[],"prompt":"p","setType":true})", "invalid type: boolean `true`, expected string or map"},
        {thirteen, nullptr},
        {fourteen, nullptr},
        {twelve, "invalid length 12, expected struct EcommerceDesignInput with 14 elements"},
        {fifteen, "invalid length 15, expected fewer elements in array"},
    });
    const auto read = json_record::from_value<EcommerceDesignInput>(Json::parse(thirteen));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->save_to_desktop);
    EXPECT_EQ(read->intent, DesignIntent::ImageEdit);
}

// ------------------------------------------------------------------------------ shot and fact

TEST(DesignShotRecordTest, ReaderTable) {
    expect_value_reads<DesignShot>({
        {kShot, nullptr},
        {R"({"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","extra":1})", nullptr},
        {R"({"title":"t","prompt":"p","acceptanceCriteria":"a"})", "missing field `role`"},
        {R"({"prompt":"p","acceptanceCriteria":"a"})", "missing field `role`"},
        {R"({"role":"r","title":"t","prompt":"p","acceptanceCriteria":["a"]})",
         "invalid type: sequence, expected a string"},
        {R"({"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","factIds":null})",
         "invalid type: null, expected a sequence"},
        {R"({"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","factIds":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"(["r","t","p","a"])", nullptr},
        {R"(["r","t","p"])", "invalid length 3, expected struct DesignShot with 5 elements"},
        {R"(["r","t","p","a",[],1])", "invalid length 6, expected fewer elements in array"},
        {R"(7)", "invalid type: integer `7`, expected struct DesignShot"},
    });
    expect_text_reads<DesignShot>({
        {R"({"role":"r","role":"r"})", "duplicate field `role` at line 1 column 18"},
        {R"(["r","t","p","a",[],1])", "trailing characters at line 1 column 21"},
        {R"(["r","t","p"])", "invalid length 3, expected struct DesignShot with 5 elements at line 1 column 13"},
    });
}

TEST(DesignFactRecordTest, ReaderTable) {
    const char* const unknown =
        "unknown field `extra`, expected one of `id`, `statement`, `sourceType`, `sourceImageKey`, `requiredInImage`";
    expect_value_reads<DesignFactEvidence>({
        {kFact, nullptr},
        {R"({"id":"f","statement":"s","sourceType":"user_text","requiredInImage":true})",
         "missing field `sourceImageKey`"},
        {R"({"id":"f","statement":"s","sourceType":"user_text","sourceImageKey":null,"requiredInImage":true,"extra":1})",
         unknown},
        {R"({"id":"f","extra":1})", unknown},
        {R"({"id":"f","sourceType":"user_text","sourceImageKey":null})", "missing field `statement`"},
        {R"({"id":"f","statement":"s","sourceType":"user_text","sourceImageKey":5,"requiredInImage":true})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":"f","statement":"s","sourceType":"user_text","sourceImageKey":{},"requiredInImage":true})",
         "invalid type: map, expected a string"},
        {R"({"id":"f","statement":"s","sourceType":"user_text","sourceImageKey":null,"requiredInImage":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"id":"f","statement":"s","sourceType":"user_text","sourceImageKey":null,"requiredInImage":null})",
         "invalid type: null, expected a boolean"},
        {R"({"id":"f","statement":"s","sourceType":"User_Text","sourceImageKey":null,"requiredInImage":true})",
         "unknown variant `User_Text`, expected `user_text` or `attachment`"},
        {R"(["f","s","attachment","k"])", "invalid length 4, expected struct DesignFactEvidence with 5 elements"},
        {R"(["f","s","attachment","k",false])", nullptr},
        {R"(true)", "invalid type: boolean `true`, expected struct DesignFactEvidence"},
    });
    expect_text_reads<DesignFactEvidence>({
        {R"({"id":"f","extra":1})", (std::string(unknown) + " at line 1 column 17").c_str()},
    });
}

TEST(DesignShotRecordTest, WritesBothKeyOrdersAndTheSameShapeAsTheVisualPlanItem) {
    const auto shot = json_record::from_value<DesignShot>(Json::parse(kShot));
    ASSERT_TRUE(shot);
    EXPECT_EQ(json_record::to_text(*shot), R"({"role":"r","title":"t","prompt":"p","acceptanceCriteria":"a","factIds":[]})");
    EXPECT_EQ(json_record::dump(json_record::to_value(*shot)),
              R"({"acceptanceCriteria":"a","factIds":[],"prompt":"p","role":"r","title":"t"})");
    const auto fact = json_record::from_value<DesignFactEvidence>(Json::parse(kFact));
    ASSERT_TRUE(fact);
    EXPECT_EQ(json_record::to_text(*fact),
              R"({"id":"f1","statement":"s","sourceType":"user_text","sourceImageKey":null,"requiredInImage":true})");
    EXPECT_EQ(json_record::dump(json_record::to_value(*fact)),
              R"({"id":"f1","requiredInImage":true,"sourceImageKey":null,"sourceType":"user_text","statement":"s"})");
}

TEST(DesignShotRecordTest, NormalisingTrimsUnicodeWhiteSpaceOnly) {
    const DesignShot shot{" r ", "\u3000标题\u3000", "\u00a0p\t", "\na\r", {" f1 ", "   "}};
    EXPECT_EQ(normalize_shot(shot), (DesignShot{"r", "标题", "p", "a", {"f1", ""}}));
    EXPECT_EQ(normalize_shot({"r", "\u200b标题", "p", "a", {}}).title, "\u200b标题");

    const DesignFactEvidence fact{" f ", " s ", DesignFactSourceType::Attachment, "   ", true};
    EXPECT_EQ(normalize_fact(fact), (DesignFactEvidence{"f", "s", DesignFactSourceType::Attachment, "", true}));
    EXPECT_EQ(normalize_fact({"f", "s", DesignFactSourceType::UserText, std::nullopt, false}).source_image_key,
              std::nullopt);
}

// ------------------------------------------------------------------------ frozen input, snapshot

TEST(NormalizedDesignInputRecordTest, ReaderTable) {
    expect_value_reads<NormalizedDesignInput>({
        {input_json(), nullptr},
        {input_json(R"(,"setType":null,"extra":1)"), nullptr},
        {R"({"intent":"main_image","prompt":"p","count":2,"size":"s","saveToDesktop":false})",
         "missing field `sources`"},
        {R"({"intent":"main_image","sources":[],"prompt":"p","count":2,"size":"s","saveToDesktop":false})", nullptr},
        {input_json(R"(,"count":255)").replace(input_json().find(R"("count":2)"), 10, ""), nullptr},
        {R"({"intent":"main_image","sources":[],"prompt":"p","count":256,"size":"s","saveToDesktop":false})",
         "invalid value: integer `256`, expected u8"},
        {R"({"intent":"main_image","sources":[],"prompt":"p","count":-1,"size":"s","saveToDesktop":false})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"intent":"main_image","sources":[],"prompt":"p","count":2.0,"size":"s","saveToDesktop":false})",
         "invalid type: floating point `2.0`, expected u8"},
        {R"([null,null,null,"main_image",[],"p",1,[],[],"s",null])",
         "invalid length 11, expected struct NormalizedDesignInput with 12 elements"},
        {R"([null,null,null,"main_image",[],"p",1,[],[],"s",null,false])", nullptr},
        {R"([null,null,null,"main_image",[],"p",1,[],[],"s",null,false,1])",
         "invalid length 13, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct NormalizedDesignInput"},
    });
    expect_value_reads<SourceImageSnapshot>({
        {snapshot_json(), nullptr},
        {snapshot_json(R"(,"extra":true)"), nullptr},
        {R"({"path":"/p","filename":"p","width":4294967296,"height":1,"sizeBytes":1,"sha256":"a"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"path":"/p","filename":"p","width":1,"height":1,"sizeBytes":-1,"sha256":"a"})",
         "invalid value: integer `-1`, expected u64"},
        {R"([null,"/p","p",1,1,1])", "invalid length 6, expected struct SourceImageSnapshot with 7 elements"},
        {R"([])", "invalid length 0, expected struct SourceImageSnapshot with 7 elements"},
    });
}

TEST(NormalizedDesignInputRecordTest, WritesSetTypeOnlyWhenPresentAndOtherAbsentValuesAsNull) {
    const auto input = json_record::from_value<NormalizedDesignInput>(Json::parse(input_json(R"(,"extra":1)")));
    ASSERT_TRUE(input);
    EXPECT_TRUE(input->shot_plan.empty());
    EXPECT_EQ(json_record::to_text(*input),
              R"({"editScope":null,"skillId":null,"intent":"main_image","sources":[{"sourceImageKey":null,"path":"/p/a.png",)"
              R"("filename":"a.png","width":10,"height":20,"sizeBytes":30,"sha256":"ab"}],"prompt":"p","count":2,)"
              R"("shotPlan":[],"factualEvidence":[],"size":"1024x1024","productName":null,"saveToDesktop":false})");
    EXPECT_EQ(json_record::dump(json_record::to_value(*input)),
              R"({"count":2,"editScope":null,"factualEvidence":[],"intent":"main_image","productName":null,)"
              R"("prompt":"p","saveToDesktop":false,"shotPlan":[],"size":"1024x1024","skillId":null,"sources":[{)"
              R"("filename":"a.png","height":20,"path":"/p/a.png","sha256":"ab","sizeBytes":30,"sourceImageKey":null,)"
              R"("width":10}]})");

    NormalizedDesignInput with_set = *input;
    with_set.set_type = ImageSetType::StandardFull;
    EXPECT_TRUE(json_record::to_text(with_set).starts_with(R"({"setType":"standard_full","editScope":null,)"));
    // Reading a written input and writing it again gives the same value.
    const auto again = json_record::from_value<NormalizedDesignInput>(json_record::to_value(with_set));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, with_set);
}

// ------------------------------------------------------------------- preview, output, history

std::string preview_json(const std::string& extra = "") {
    return R"({"previewId":"design-preview-1","taskId":"design-1-1","expertId":"visual","capabilityVersion":"v1",)"
           R"("estimatedPoints":12,"expiresAtMs":5,"input":)" +
           input_json() + R"(,"steps":[{"id":"a","title":"b","description":"c"}],"acceptanceCriteria":["x"])" + extra +
           "}";
}

TEST(DesignPreviewRecordTest, ReaderTable) {
    std::string without_criteria = preview_json();
    without_criteria.erase(without_criteria.find(R"(,"acceptanceCriteria")"), 27);
    std::string as_array = R"(["design-preview-1","design-1-1","visual","v1",12,5,)" + input_json() + R"(,[],[]])";
    std::string eight = R"(["design-preview-1","design-1-1","visual","v1",12,5,)" + input_json() + R"(,[]])";
    std::string fractional_expiry = preview_json();
    fractional_expiry.replace(fractional_expiry.find(R"("expiresAtMs":5)"), 15, R"("expiresAtMs":1.5)");
    expect_value_reads<EcommerceDesignPreview>({
        {preview_json(R"(,"future":[1])"), nullptr},
        {without_criteria, "missing field `acceptanceCriteria`"},
        {as_array, nullptr},
        {eight, "invalid length 8, expected struct EcommerceDesignPreview with 9 elements"},
        {fractional_expiry, "invalid type: floating point `1.5`, expected i64"},
        {R"(null)", "invalid type: null, expected struct EcommerceDesignPreview"},
    });
    expect_text_reads<EcommerceDesignPreview>({
        {R"({"taskId":"a","taskId":"b"})", "duplicate field `taskId` at line 1 column 22"},
    });
    const auto read = json_record::from_value<EcommerceDesignPreview>(Json::parse(preview_json(R"(,"future":[1])")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->estimated_points, 12.0);
    const std::string written = json_record::to_text(*read);
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_NE(written.find(R"("estimatedPoints":12.0,)"), std::string::npos);
    EXPECT_EQ(written.find("setType"), std::string::npos);
    EXPECT_NE(written.find(R"("productName":null)"), std::string::npos);
}

TEST(DesignOutputRecordTest, ReaderTableAndDefaults) {
    const std::string output = R"({"path":"/o.png","filename":"o.png","mimeType":"image/png","width":1,"height":2,"sizeBytes":3,"sha256":"h"})";
    expect_value_reads<ValidatedDesignOutput>({
        {output, nullptr},
        {R"(["/o","o","image/png",1,2,3,"h",null])", nullptr},
        {R"(["/o","o","image/png",1,2,3,"h"])", "invalid length 7, expected struct ValidatedDesignOutput with 8 elements"},
        {R"({"path":"/o","filename":"o","mimeType":"m","width":-1,"height":2,"sizeBytes":3,"sha256":"h"})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"path":"/o","filename":"o","mimeType":"m","width":4294967296,"height":2,"sizeBytes":3,"sha256":"h"})",
         "invalid value: integer `4294967296`, expected u32"},
    });
    const auto read = json_record::from_value<ValidatedDesignOutput>(Json::parse(output));
    ASSERT_TRUE(read);
    EXPECT_EQ(json_record::to_text(*read),
              R"({"path":"/o.png","filename":"o.png","mimeType":"image/png","width":1,"height":2,"sizeBytes":3,"sha256":"h","desktopPath":null})");

    expect_text_reads<CompletedDesignHistory>({
        {R"({"taskId":"t","outputs":[],"shotPlan":[],"status":"completed"})", nullptr},
        {R"(["t",[],[]])", nullptr},
        {R"(["t",[]])", "invalid length 2, expected struct CompletedDesignHistory with 4 elements at line 1 column 8"},
        {R"(["t",[],[],[],1])", "trailing characters at line 1 column 15"},
        {R"({"taskId":"t","outputs":[],"shotPlan":[]} x)", "trailing characters at line 1 column 43"},
    });
    const auto history = json_record::from_text<CompletedDesignHistory>(R"({"taskId":"t","outputs":[],"shotPlan":[]})");
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->factual_evidence.empty());
    expect_value_reads<DesignSopStep>({{R"(["a","b"])", "invalid length 2, expected struct DesignSopStep with 3 elements"}});
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
