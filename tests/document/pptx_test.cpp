// PPTX through our officecli: the snapshot readers, the property texts (the heading example byte for
// byte, text conversion, crop and contain numbers), the checks before any run, the runner's lookup,
// failures and time limit, and a whole deck built by the program we ship, read back part by part.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>

#include "common/fs.hpp"
#include "designer/designer_fixture.hpp"
#include "office/office_cli.hpp"
#include "support/descriptor_limit.hpp"
#include "support/picture_bombs.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;
using ecommerce_designer::test::write_png;

const stdfs::path kProgram = stdfs::path(NUVRA_TEST_RESOURCE_DIR) / "executors/office/officecli";

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

DomElement text_element(std::string text, double x = 0.5, double y = 0.4, double w = 6, double h = 1) {
    DomElement e;
    e.kind = DomElementKind::Text;
    e.text = std::move(text);
    e.x = x, e.y = y, e.width = w, e.height = h;
    e.font_size = 28;
    e.color = "333333";
    e.font_weight = "bold";
    return e;
}

DomElement image_element(std::string key, double x, double y, double w, double h, std::string crop) {
    DomElement e;
    e.kind = DomElementKind::Image;
    e.asset_key = std::move(key);
    e.x = x, e.y = y, e.width = w, e.height = h;
    e.crop_mode = std::move(crop);
    return e;
}

std::map<std::string, std::string> package_parts(const stdfs::path& path) {
    std::map<std::string, std::string> parts;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) return parts;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        std::string bytes(stat.size, '\0');
        zip_fread(file, bytes.data(), stat.size);
        zip_fclose(file);
        parts[stat.name] = std::move(bytes);
    }
    zip_discard(archive);
    return parts;
}

TEST(PptxRecords, ReadersRefuseUnknownKeysAndTakeBothForms) {
    const auto element = [](const std::string& text) { return json_record::from_text<DomElement>(text); };
    const auto extra = element(R"({"kind":"text","x":1,"y":1,"width":1,"height":1,"opacity":1,"zIndex":2})");
    ASSERT_FALSE(extra);
    EXPECT_TRUE(extra.error().starts_with("unknown field `zIndex`, expected one of `kind`, `text`, `assetKey`, `x`"))
        << extra.error();
    const auto no_opacity = element(R"({"kind":"text","x":1,"y":1,"width":1,"height":1})");
    ASSERT_FALSE(no_opacity);
    EXPECT_TRUE(no_opacity.error().starts_with("missing field `opacity`")) << no_opacity.error();
    EXPECT_TRUE(element(R"({"kind":{"image":null},"x":2,"y":1,"width":1,"height":1,"opacity":1,"cornerAdjustment":16667})"));
    for (const char* bad : {R"("cornerAdjustment":16667.5)", R"("cornerAdjustment":-1)", R"("textMargin":[1,2,3])",
                            R"("geometry":"circle")", R"("kind":"Text")"}) {
        std::string text = std::string(R"({"x":2,"y":1,"width":1,"height":1,"opacity":1,)") + bad + "}";
        if (!std::string(bad).starts_with(R"("kind")")) text.insert(1, R"("kind":"shape",)");
        EXPECT_FALSE(element(text)) << bad;
    }
    const auto array = json_record::from_text<PresentationGenerateRequest>(R"(["t","标题",["3.0","标题",[]]])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_FALSE(array->save_to_desktop);
    EXPECT_FALSE(json_record::from_text<PresentationGenerateRequest>(
        R"({"taskId":"t","title":"a","snapshot":["3.0","a",[]],"visualAssets":null})"));
    EXPECT_FALSE(json_record::from_text<PresentationGenerateRequest>(
        R"({"taskId":"t","title":"a","snapshot":["3.0","a",[]],"expertId":"x"})"));
}

TEST(PptxProps, TheHeadingExampleAndTextConversion) {
    DomElement heading = text_element("季度回顾");
    EXPECT_EQ(office_cli::shape_props(heading),
              (std::vector<std::string>{"x=0.5in", "y=0.4in", "width=6in", "height=1in", "text=季度回顾",
                                        "font=Microsoft YaHei", "size=28", "color=333333", "bold=true", "align=left",
                                        "valign=top", "autoFit=none", "spaceBefore=0pt", "spaceAfter=0pt"}));
    heading.text = "a\r\nb\rc\nd";
    heading.font_weight = "700";
    heading.x = 13.333 / 3;
    const auto props = office_cli::shape_props(heading);
    EXPECT_EQ(props[0], "x=4.444333333333334in");
    EXPECT_EQ(props[4], "text=a\vb\vc\vd");
    EXPECT_EQ(props[8], "bold=false");

    DomElement shape;
    shape.kind = DomElementKind::Shape;
    shape.x = -1, shape.y = 0, shape.width = 2, shape.height = 1;
    shape.opacity = 0.5;
    shape.geometry = DomShapeGeometry::Round2SameRect;
    shape.corner_adjustment = 100, shape.corner_adjustment_secondary = 200;
    shape.fill_color = "ff0000";
    shape.border_color = "00FF00";
    shape.border_width = 1.5;
    EXPECT_EQ(office_cli::shape_props(shape),
              (std::vector<std::string>{"x=-1in", "y=0in", "width=2in", "height=1in", "geometry=round2SameRect",
                                        "adj=adj1:val 100,adj2:val 200", "fill=ff0000", "opacity=0.5",
                                        "line=00FF00:1.5"}));
}

TEST(PptxNames, SafeComponentsAndColours) {
    EXPECT_EQ(office_cli::safe_component("a/b:c?"), "a_b_c_");
    EXPECT_EQ(office_cli::safe_component("..."), "presentation");
    EXPECT_EQ(office_cli::safe_component(std::string(200, 'x')), std::string(120, 'x'));
    std::string chinese;
    for (int i = 0; i < 120; ++i) chinese += "稿";
    EXPECT_EQ(office_cli::safe_component(chinese), chinese.substr(0, 71 * 3));  // 360 bytes cut to 213
    EXPECT_TRUE(office_cli::validate_color("a1B2c3"));
    EXPECT_EQ(office_cli::validate_color(std::nullopt).error(), "PPT 颜色值无效：");
    EXPECT_EQ(office_cli::validate_color("#12345").error(), "PPT 颜色值无效：#12345");
}

class PptxGeneration : public ::testing::Test {
protected:
    void SetUp() override {
        write_png(dir.path() / "wide.png", 200, 100);
        write_png(dir.path() / "square.jpg.png", 50, 50);
        ::unsetenv("NUVRA_OFFICECLI_STANDIN_FAIL");
        ::unsetenv("NUVRA_OFFICECLI_STANDIN_HANG");
    }
    stdfs::path workspaces() const { return dir.path() / "workspaces"; }
    stdfs::path temp() const { return dir.path() / "temp"; }
    stdfs::path log() const { return dir.path() / "officecli.log"; }

    PresentationGenerateRequest deck() const {
        PresentationGenerateRequest request;
        request.task_id = "task/1";
        request.title = "  Q3 回顾 ";
        request.snapshot.schema_version = "3.0";
        request.snapshot.title = "Q3 回顾";
        DomSlide first{"FFFFFF", {text_element("季度回顾\n第二行"), image_element("wide", 0.5, 2, 4, 4, "cover")}};
        DomElement round = image_element("wide", 6, 2, 4, 4, "cover");
        round.geometry = DomShapeGeometry::Ellipse;
        DomElement background = image_element("wide", 0, 0, 13.333, 7.5, "contain");
        background.opacity = 0.5;
        DomSlide second{"102030", {background, round, text_element("结束", 0.5, 0.4, 5, 1)}};
        request.snapshot.slides = {first, second};
        request.visual_assets = {{"wide", "att-1", (dir.path() / "wide.png").string()}};
        return request;
    }

    test::TempDir dir;
};

TEST_F(PptxGeneration, ChecksBeforeAnyRun) {
    const ScopedEnv logged("NUVRA_OFFICECLI_STANDIN_LOG", log().string());
    // Pictures whose header declares far more pixels than they hold.
    const auto bombs = ::nuvra::test::picture_bombs();
    const auto bomb = [&](std::size_t i) {
        const stdfs::path path = dir.path() / (bombs[i].name + ".png");
        if (!stdfs::exists(path)) {
            EXPECT_TRUE(fs::write_file(path, bombs[i].bytes));
        }
        return path;
    };
    struct Case {
        std::string name;
        std::function<void(PresentationGenerateRequest&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"version", [](auto& r) { r.snapshot.schema_version = "2.0"; }, "PPT DOM 快照协议无效"},
        {"text past the edge", [](auto& r) { r.snapshot.slides[0].elements[0].width = 12.844; }, "第 1 页元素超出 PPT 页面范围"},
        {"shape ending at 0", [](auto& r) { r.snapshot.slides[1].elements[1].x = -4; }, "第 2 页元素超出 PPT 页面范围"},
        {"opacity", [](auto& r) { r.snapshot.slides[0].elements[0].opacity = 1.0001; }, "第 1 页透明度无效"},
        {"4001 characters", [](auto& r) { r.snapshot.slides[0].elements[0].text = std::string(4001, 'a'); }, "第 1 页文本无效"},
        {"no colour", [](auto& r) { r.snapshot.slides[0].elements[0].color.reset(); }, "PPT 颜色值无效："},
        {"corners on rect", [](auto& r) { r.snapshot.slides[0].elements[1].corner_adjustment = 1; }, "第 1 页圆角几何参数无效"},
        {"overlap", [](auto& r) { r.snapshot.slides[0].elements[0].height = 1.7; }, "第 1 页文字与图片区域重叠，必须先完成自动换行、缩放或避让"},
        {"unchecked asset", [](auto& r) { r.visual_assets[0].resolved_path.reset(); }, "PPT 图片尚未通过所有权校验：wide"},
        {"picture bomb", [&](auto& r) { r.visual_assets[0].resolved_path = bomb(0).string(); }, "PPT 图片无效：wide"},
        {"65535 picture", [&](auto& r) { r.visual_assets[0].resolved_path = bomb(1).string(); }, "PPT 图片无效：wide"},
        {"blank title", [](auto& r) { r.title = "  "; }, "PPT 标题不能为空"},
    };
    for (const Case& c : cases) {
        PresentationGenerateRequest request = deck();
        c.change(request);
        const auto built = office_cli::generate(kProgram, workspaces(), temp(), std::move(request));
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error(), c.message) << c.name;
    }
    EXPECT_FALSE(stdfs::exists(log()));  // no run at all
    PresentationGenerateRequest touching = deck();
    touching.snapshot.slides[0].elements[0].height = 1.6;  // ends where the picture begins
    touching.snapshot.slides[0].elements[0].width = 13.343 - 0.5;
    touching.snapshot.slides[0].elements[0].y = 0.4;
    EXPECT_TRUE(office_cli::validate_text_image_collisions(touching.snapshot.slides[0].elements, 1));
}

TEST_F(PptxGeneration, ADeckBuiltByOurProgramPartByPart) {
    const ScopedEnv logged("NUVRA_OFFICECLI_STANDIN_LOG", log().string());
    const ScopedEnv extract("DOTNET_BUNDLE_EXTRACT_BASE_DIR", "/tmp/extract");
    auto program = office_cli::resolve_executable(std::nullopt);
    ASSERT_TRUE(program) << program.error();
    auto built = office_cli::generate(*program, workspaces(), temp(), deck());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->name, "Q3 回顾.pptx");
    EXPECT_EQ(stdfs::path(built->path), workspaces() / "document-presentations/task_1/Q3 回顾.pptx");
    EXPECT_EQ(built->slide_count, 2u);
    EXPECT_FALSE(stdfs::exists(workspaces() / "document-presentations/task_1/Q3 回顾.part.pptx"));

    // s + e + 3 runs, in order, each with the fixed environment.
    std::vector<Json> runs;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
    ASSERT_EQ(runs.size(), 2u + 5u + 3u);
    std::vector<std::string> heads;
    for (const Json& run : runs) {
        heads.push_back(run["argv"][0].get<std::string>() + (run["argv"].size() > 4 ? " " + run["argv"][4].get<std::string>() : ""));
        EXPECT_EQ(run["env"], (Json{{"OFFICECLI_SKIP_UPDATE", "1"}, {"OFFICECLI_NO_AUTO_INSTALL", "1"},
                                    {"OFFICECLI_RESIDENT_FLUSH", "each"}, {"DOTNET_BUNDLE_EXTRACT_BASE_DIR", nullptr}}));
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"create", "add slide", "add shape", "add picture", "add slide", "add picture",
                                               "add shape", "add shape", "validate", "close"}));
    const Json cover = runs[3]["argv"];
    EXPECT_NE(std::find(cover.begin(), cover.end(), "crop=25.0000,0.0000,25.0000,0.0000"), cover.end()) << cover.dump();
    const Json contain = runs[5]["argv"];  // the 2:1 picture in the full slide: 13.333 wide, 6.6665 high
    EXPECT_EQ(contain[8], "y=0.41674999999999995in") << contain.dump();
    EXPECT_EQ(contain[10], "width=13.333in");
    EXPECT_EQ(contain[12], "height=6.6665in");
    const Json round = runs[6]["argv"];
    EXPECT_NE(std::find(round.begin(), round.end(), "srcRect=25000,0,25000,0"), round.end()) << round.dump();
    EXPECT_NE(std::find(round.begin(), round.end(), "geometry=ellipse"), round.end());

    const auto parts = package_parts(built->path);
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
                             "ppt/slideMasters/slideMaster1.xml", "ppt/slideLayouts/slideLayout1.xml", "ppt/theme/theme1.xml",
                             "ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/media/image1.png"})
        EXPECT_TRUE(parts.contains(part)) << part;
    EXPECT_NE(parts.at("ppt/presentation.xml").find(R"(<p:sldSz cx="12192000" cy="6858000"/>)"), std::string::npos);
    const std::string& slide1 = parts.at("ppt/slides/slide1.xml");
    EXPECT_NE(slide1.find(R"(<a:off x="457200" y="365760"/>)"), std::string::npos) << slide1;
    EXPECT_NE(slide1.find("<a:t>季度回顾</a:t></a:r><a:br>"), std::string::npos) << slide1;
    EXPECT_NE(slide1.find(R"(<a:srcRect l="25000" t="0" r="25000" b="0"/>)"), std::string::npos) << slide1;
    EXPECT_NE(parts.at("ppt/slides/slide2.xml").find(R"(<a:srgbClr val="102030"/>)"), std::string::npos);
    EXPECT_NE(parts.at("[Content_Types].xml").find(R"(Extension="png" ContentType="image/png")"), std::string::npos);

    // A second deck of that title takes the millisecond name and leaves the first alone.
    auto again = office_cli::generate(*program, workspaces(), temp(), deck());
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->name, built->name);
    EXPECT_TRUE(again->name.starts_with("Q3 回顾-")) << again->name;

    // Copies never replace what is there.
    const stdfs::path desktop = dir.path() / "Desktop";
    auto first_copy = office_cli::copy_to_directory(*built, desktop);
    auto second_copy = office_cli::copy_to_directory(*built, desktop);
    ASSERT_TRUE(first_copy && second_copy);
    EXPECT_EQ(*first_copy, desktop / "Q3 回顾.pptx");
    EXPECT_NE(*second_copy, *first_copy);
    EXPECT_EQ(stdfs::file_size(*second_copy), built->size_bytes);
}

TEST_F(PptxGeneration, ALongTitleMakesNamesThatFit) {
    auto program = office_cli::resolve_executable(std::nullopt);
    ASSERT_TRUE(program) << program.error();
    PresentationGenerateRequest request = deck();
    request.title.clear();
    for (int i = 0; i < 120; ++i) request.title += "稿";
    const std::string stem = request.title.substr(0, 70 * 3);  // with ".pptx" within 255 - 40 bytes
    const stdfs::path desktop = dir.path() / "Desktop";
    std::vector<stdfs::path> made;
    for (int round = 0; round < 2; ++round) {  // the second takes the millisecond name, its copy too
        auto built = office_cli::generate(*program, workspaces(), temp(), request);
        ASSERT_TRUE(built) << built.error();
        auto copied = office_cli::copy_to_directory(*built, desktop);
        ASSERT_TRUE(copied) << copied.error();
        made.insert(made.end(), {stdfs::path(built->path), *copied});
    }
    EXPECT_EQ(made[0].filename(), stem + ".pptx");
    EXPECT_EQ(made[1].filename(), stem + ".pptx");
    for (const stdfs::path& path : made) {
        EXPECT_TRUE(path.filename().string().starts_with(stem)) << path;
        EXPECT_LE(path.filename().string().size(), 255u) << path;
        EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
    }
    EXPECT_EQ(test::names_in(made[0].parent_path()).size(), 2u);  // the two decks, no staging file
}

TEST_F(PptxGeneration, FailedRunsCleanUpAndAHungRunIsKilled) {
    struct Case {
        const char* variable;
        const char* value;
        std::string message_start;
    };
    const Case cases[] = {
        {"NUVRA_OFFICECLI_STANDIN_FAIL", "add:3", "OfficeCLI 执行失败：stand-in failure requested for add"},
        {"NUVRA_OFFICECLI_STANDIN_HANG", "validate", "OfficeCLI 执行失败：执行超过 120 秒未结束"},
    };
    for (const Case& c : cases) {
        const ScopedEnv logged("NUVRA_OFFICECLI_STANDIN_LOG", log().string());
        const ScopedEnv fault(c.variable, c.value);
        stdfs::remove(log());
        const auto built = office_cli::generate(kProgram, workspaces(), temp(), deck(), std::chrono::seconds(3));
        ASSERT_FALSE(built) << c.value;
        EXPECT_TRUE(built.error().starts_with(c.message_start)) << built.error();
        // Close runs after the failure, and nothing is left in the task's folder.
        std::ifstream in(log());
        std::string last;
        for (std::string line; std::getline(in, line);) last = line;
        EXPECT_TRUE(last.starts_with(R"({"argv":["close",)")) << last;
        EXPECT_TRUE(stdfs::is_empty(workspaces() / "document-presentations/task_1")) << c.value;
    }
}

TEST_F(PptxGeneration, LookupAndPackageCheck) {
    const stdfs::path other = dir.path() / "other/officecli";
    stdfs::create_directories(other.parent_path());
    std::ofstream(other) << "#!/bin/sh\n";
    {
        const ScopedEnv named("NUVRA_OFFICECLI_PATH", other.string());
        auto found = office_cli::resolve_executable(std::nullopt);
        ASSERT_TRUE(found) << found.error();  // the build tree's program, the rejection dropped
        EXPECT_EQ(stdfs::canonical(*found), stdfs::canonical(kProgram));
        auto rejected = office_cli::validate_officecli_executable(other);
        ASSERT_FALSE(rejected);
        EXPECT_TRUE(rejected.error().ends_with("，预期 " + std::string(office_cli::pinned_digest()) + "（OfficeCLI 1.0.146）"));
    }
    const stdfs::path empty = dir.path() / "empty.pptx";
    std::ofstream(empty).close();
    EXPECT_EQ(office_cli::validate_package(empty, 1, 0).error(), "PPT 文件为空");
    std::ofstream(dir.path() / "text.pptx") << "not a zip";
    EXPECT_FALSE(office_cli::validate_package(dir.path() / "text.pptx", 1, 0));
    {
        // A package that cannot be opened gives the system's own text.
        const test::NoFreeDescriptors none;
        const auto unopened = office_cli::validate_package(dir.path() / "text.pptx", 1, 0);
        ASSERT_FALSE(unopened);
        EXPECT_EQ(unopened.error(), "Too many open files");
    }

    auto exit_one = office_cli::run_owned("/bin/sh", {"-c", "echo out; exit 1"});
    ASSERT_FALSE(exit_one);
    EXPECT_EQ(exit_one.error(), "OfficeCLI 执行失败：");
    EXPECT_TRUE(office_cli::run("/nonexistent/officecli", "create", "x").error().starts_with("OfficeCLI 启动失败："));
}

}  // namespace
}  // namespace nuvra
