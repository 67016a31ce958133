// Material packages: the folder name, the text file's bytes, the picture copies and every refusal of the
// writer, then the three commands with their skill switches, picture rules and base directories.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "common/fs.hpp"
#include "copywriter_fixture.hpp"
#include "experts/copywriter/material_package.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

void write_bytes(const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    ASSERT_TRUE(fs::write_file(path, bytes));
}

std::string read_bytes(const stdfs::path& path) {
    auto read = fs::read_file(path);
    return read ? *read : "<unreadable>";
}

std::vector<std::string> entries(const stdfs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

XiaohongshuMaterialPackageRequest package_request(std::vector<std::string> images = {},
                                                  std::vector<std::string> topics = {"穿搭", "#夏日"}) {
    XiaohongshuMaterialPackageRequest request;
    request.task_id = "task-1";
    request.title = "夏日穿搭";
    request.body = "第一段\n第二段";
    request.topics = std::move(topics);
    request.image_names.assign(images.size(), "name.png");
    request.image_paths = std::move(images);
    return request;
}

TEST(SafeMaterialFolderPart, CleansATitleForAFolderName) {
    const std::string hundred = std::string(60, 'a') + std::string(40, 'b');
    const std::string spaced = std::string(79, 'a') + " " + std::string(20, 'b');
    const struct {
        std::string title, part;
    } cases[] = {
        {"a/b:c?", "abc"},
        {"...", "未命名"},
        {"\"*/:<>?\\|", "未命名"},
        {" \t ", "未命名"},
        {"夏日\x01穿\x7f搭\u0085", "夏日穿搭"},
        {"  标题 . . ", "标题"},
        {"标题.  ", "标题"},
        {hundred, std::string(60, 'a') + std::string(20, 'b')},
        {std::string(100, 'x') + "夏", std::string(80, 'x')},
        {std::string(79, 'a') + "夏日", std::string(79, 'a') + "夏"},
        {spaced, std::string(79, 'a') + " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(safe_material_folder_part(c.title), c.part);
    }
}

class MaterialPackageWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(workspaces);
        write_bytes(workspaces / "pics/a.png", "png-bytes-a");
        write_bytes(workspaces / "pics/b.JPG", std::string(3000, 'b'));
        write_bytes(workspaces / "pics/c.webp", "webp");
    }

    std::expected<XiaohongshuMaterialPackage, std::string> write(XiaohongshuMaterialPackageRequest request,
                                                                 std::string_view label = "小红书素材包") {
        return write_copywriter_material_package(std::move(request), workspaces, desktop, label);
    }

    std::string image(std::string_view name) const { return (workspaces / "pics" / name).string(); }

    test::TempDir dir;
    stdfs::path workspaces = dir.path() / "root/workspaces";
    stdfs::path desktop = dir.path() / "home/Desktop";
};

TEST_F(MaterialPackageWriter, WritesTheVerifiedPackageUnderItsFinalName) {
    auto written = write(package_request({image("a.png"), image("b.JPG"), image("c.webp")}));
    ASSERT_TRUE(written) << written.error();

    const auto folders = entries(desktop);
    ASSERT_EQ(folders.size(), 1u);
    const std::string& folder = folders[0];
    ASSERT_TRUE(folder.starts_with("小红书素材包-夏日穿搭-")) << folder;
    // "{unix ms}-{sequence}"
    const std::string suffix = folder.substr(std::string("小红书素材包-夏日穿搭-").size());
    ASSERT_NE(suffix.find('-'), std::string::npos);
    EXPECT_GT(std::stoll(suffix.substr(0, suffix.find('-'))), 1'600'000'000'000LL);

    const stdfs::path final_dir = desktop / folder;
    EXPECT_EQ(entries(final_dir), (std::vector<std::string>{"01.png", "02.JPG", "03.webp", "文案.txt"}));
    EXPECT_EQ(read_bytes(final_dir / "文案.txt"), "标题\n夏日穿搭\n\n正文\n第一段\n第二段\n\n话题\n#穿搭 ##夏日");
    EXPECT_EQ(read_bytes(final_dir / "01.png"), "png-bytes-a");
    EXPECT_EQ(read_bytes(final_dir / "02.JPG"), std::string(3000, 'b'));

    // The reply in declared order.
    const nlohmann::ordered_json reply{
        {"folderPath", final_dir.string()},
        {"textPath", (final_dir / "文案.txt").string()},
        {"imagePaths",
         {(final_dir / "01.png").string(), (final_dir / "02.JPG").string(), (final_dir / "03.webp").string()}}};
    EXPECT_EQ(json_record::to_text(*written), json_record::dump(reply));

    // Without topics the file ends with the body; two packages never share a folder.
    auto plain = write(package_request({}, {}), "短视频素材包");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(read_bytes(plain->text_path), "标题\n夏日穿搭\n\n正文\n第一段\n第二段");
    EXPECT_EQ(entries(plain->folder_path), std::vector<std::string>{"文案.txt"});
    EXPECT_EQ(entries(desktop).size(), 2u);
}

// An 80-character Chinese title, kept whole by the folder-name cleaning, made names of about 277 bytes:
// the title gives way so that the whole name, label and suffix included, keeps within 255 bytes with room
// to spare.
TEST_F(MaterialPackageWriter, LongTitlesMakeFolderNamesThatFit) {
    std::string title;
    for (int i = 0; i < 80; ++i) title += "夏";
    for (const std::string_view label : {"小红书文案", "小红书素材包", "短视频素材包"}) {
        SCOPED_TRACE(label);
        XiaohongshuMaterialPackageRequest request = package_request({image("a.png")});
        request.title = title;
        auto written = write(request, label);
        ASSERT_TRUE(written) << written.error();
        const std::string folder = stdfs::path(written->folder_path).filename().string();
        EXPECT_LE(folder.size(), 255u - 40u);
        const std::string head = std::string(label) + "-";
        ASSERT_TRUE(folder.starts_with(head + title.substr(0, 50 * 3))) << folder;
        const std::string kept = folder.substr(head.size(), folder.find('-', head.size()) - head.size());
        EXPECT_TRUE(title.starts_with(kept) && kept.size() % 3 == 0) << kept;      // whole characters
        EXPECT_NE(read_bytes(written->text_path).find(title), std::string::npos);  // the text keeps it all
    }
    EXPECT_EQ(entries(desktop).size(), 3u);  // no part folder left
}

TEST_F(MaterialPackageWriter, RefusesBeforeWritingAnything) {
    test::TempDir outside;
    write_bytes(outside.path() / "secret.png", "not yours");
    stdfs::create_symlink(outside.path() / "secret.png", workspaces / "pics/link.png");
    stdfs::create_symlink(workspaces / "pics/a.png", workspaces / "pics/inner-link.jpg");
    write_bytes(workspaces / "pics/clip.mp4", "mp4");
    write_bytes(workspaces / "pics/anim.gif", "gif");
    write_bytes(workspaces / "pics/noext", "x");
    stdfs::create_directories(workspaces / "pics/folder.png");

    auto with = [](auto change) {
        XiaohongshuMaterialPackageRequest request = package_request();
        change(request);
        return request;
    };
    const std::string outside_text = "只允许把Nuvra受管工作区中的图片放入桌面素材包。";
    const struct {
        const char* label;
        XiaohongshuMaterialPackageRequest request;
        std::string error;
    } cases[] = {
        {"blank title", with([](auto& r) { r.title = " \n "; }), "素材包缺少任务号、标题或正文。"},
        {"blank task id", with([](auto& r) { r.task_id = ""; }), "素材包缺少任务号、标题或正文。"},
        {"blank body", with([](auto& r) { r.body = "\t"; }), "素材包缺少任务号、标题或正文。"},
        {"8 pictures", package_request(std::vector<std::string>(8, image("a.png"))), "素材包最多包含7张图片。"},
        {"name count differs", with([&](auto& r) { r.image_paths = {image("a.png")}; }),
         "小红书素材包的图片路径和文件名数量不一致。"},
        {"missing picture", package_request({image("a.png"), image("gone.png")}),
         "图片不存在或已移动：No such file or directory (os error 2)"},
        {"outside the workspaces", package_request({(outside.path() / "secret.png").string()}), outside_text},
        {"a link leading out", package_request({image("link.png")}), outside_text},
        {"a directory", package_request({image("folder.png")}), outside_text},
        {"mp4", package_request({image("clip.mp4")}), "素材包附件必须是图片文件。"},
        {"gif", package_request({image("anim.gif")}), "不支持该附件类型；禁止发送可执行文件和脚本"},
        {"no extension", package_request({image("noext")}), "不支持该附件类型；禁止发送可执行文件和脚本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto written = write(c.request);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
        EXPECT_FALSE(stdfs::exists(desktop));
    }

    EXPECT_EQ(write_copywriter_material_package(package_request(), dir.path() / "missing", desktop, "x").error(),
              "无法定位受管工作区：No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(desktop));

    // A link inside the workspaces is followed: the canonical name decides the kind and the copy's name.
    auto linked = write(package_request({image("inner-link.jpg")}));
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(entries(linked->folder_path), (std::vector<std::string>{"01.png", "文案.txt"}));
}

// Keeps files of this process below `bytes` until destroyed; writing past it fails with EFBIG.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

  private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(MaterialPackageWriter, ACopyFailingAtTheThirdPictureLeavesNoFolderBehind) {
    write_bytes(workspaces / "pics/big.png", std::string(64 * 1024, 'z'));
    std::expected<XiaohongshuMaterialPackage, std::string> written;
    {
        const FileSizeLimit limit(16 * 1024);
        written = write(package_request({image("a.png"), image("b.JPG"), image("big.png"), image("c.webp")}));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "File too large (os error 27)");
    EXPECT_TRUE(stdfs::is_directory(desktop));
    EXPECT_EQ(entries(desktop), std::vector<std::string>{});
}

// ---------------------------------------------------------------- the commands

class MaterialPackageCommands : public test::CopywriterCommandTest {
  protected:
    void SetUp() override {
        CopywriterCommandTest::SetUp();
        shell.desktop = home.home() / "Desktop";
        for (std::string_view skill : {"nuvra.copywriter.xiaohongshu", "nuvra.copywriter.short_video"})
            ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, skill, "local-user", true));
        for (int i = 1; i <= 8; ++i) {
            const stdfs::path picture = paths->workspaces_dir / "generated" / fmt::format("p{}.png", i);
            write_bytes(picture, fmt::format("picture {}", i));
            pictures.push_back(picture.string());
        }
    }

    static Json request(std::vector<std::string> images) {
        return {{"taskId", "task-1"},         {"title", "防晒笔记"},  {"body", "正文"},
                {"topics", Json::array()},    {"imagePaths", images}, {"imageNames", std::vector<std::string>(images.size(), "n.png")}};
    }

    Json package(const std::string& name, const Json& args) {
        const std::string answer = call(name, args);
        if (answer.starts_with("error: ")) {
            ADD_FAILURE() << answer;
            return nullptr;
        }
        return Json::parse(answer);
    }

    std::vector<std::string> first(std::size_t count) const {
        return {pictures.begin(), pictures.begin() + static_cast<std::ptrdiff_t>(count)};
    }

    std::vector<std::string> pictures;
};

TEST_F(MaterialPackageCommands, EachCommandChecksItsSkillAndPictureRule) {
    const Json expert{{"expertId", "copywriter"}};
    auto args = [&](std::vector<std::string> images, Json extra = Json::object()) {
        Json out = expert;
        out["request"] = request(std::move(images));
        out.update(extra);
        return out;
    };
    const struct {
        const char* label;
        const char* command;
        Json args;
        const char* answer;
    } cases[] = {
        {"text with pictures", "save_xiaohongshu_text", args(first(1), {{"saveToDesktop", false}}),
         "error: 文案保存接口不接受图片。"},
        {"Xiaohongshu package with 2", "save_xiaohongshu_material_package", args(first(2)),
         "error: 小红书素材包必须包含 3 至 7 张图片。"},
        {"Xiaohongshu package with 8", "save_xiaohongshu_material_package", args(first(8)),
         "error: 小红书素材包必须包含 3 至 7 张图片。"},
        {"short video with 8", "save_short_video_material_package", args(first(8)), "error: 素材包最多包含7张图片。"},
        {"a missing request key", "save_short_video_material_package",
         {{"expertId", "copywriter"}, {"request", {{"taskId", "t"}, {"title", "x"}, {"body", "y"}}}},
         "error: invalid args `request` for command `save_short_video_material_package`: missing field `topics`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(call(c.command, c.args), c.answer);
    }
    // The text command refuses names without paths as well.
    Json names_only = args({}, {{"saveToDesktop", true}});
    names_only["request"]["imageNames"] = {"a.png"};
    EXPECT_EQ(call("save_xiaohongshu_text", names_only), "error: 文案保存接口不接受图片。");

    // Switched-off skills, by their labels; the Xiaohongshu switch does not govern short videos.
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, "nuvra.copywriter.xiaohongshu", "local-user", false));
    const char* xiaohongshu_off = "error: Nuvra小红书文案技能已关闭，请在技能菜单中启用后重试。";
    EXPECT_EQ(call("save_xiaohongshu_text", args({}, {{"saveToDesktop", false}})), xiaohongshu_off);
    EXPECT_EQ(call("save_xiaohongshu_material_package", args(first(3))), xiaohongshu_off);
    EXPECT_NE(package("save_short_video_material_package", args({})), nullptr);
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, "nuvra.copywriter.short_video", "local-user", false));
    EXPECT_EQ(call("save_short_video_material_package", args({})),
              "error: 短视频文案技能已关闭，请在技能菜单中启用后重试。");
    EXPECT_EQ(call("save_short_video_material_package", {{"expertId", "designer"}, {"request", request({})}}),
              "error: 短视频文案技能已关闭，请在技能菜单中启用后重试。");

    // None of them wrote an audit row.
    EXPECT_TRUE(audits().empty());
}

TEST_F(MaterialPackageCommands, PackagesLandOnTheDesktopOrInTheWorkspaces) {
    const Json xiaohongshu = package("save_xiaohongshu_material_package",
                                     {{"expertId", "copywriter"}, {"request", request(first(3))}});
    ASSERT_TRUE(xiaohongshu.is_object());
    const stdfs::path folder = xiaohongshu["folderPath"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), home.home() / "Desktop");
    EXPECT_TRUE(folder.filename().string().starts_with("小红书素材包-防晒笔记-"));
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"01.png", "02.png", "03.png", "文案.txt"}));
    EXPECT_EQ(read_bytes(folder / "03.png"), "picture 3");

    const Json video = package("save_short_video_material_package",
                               {{"expertId", "copywriter"}, {"request", request({})}});
    ASSERT_TRUE(video.is_object());
    EXPECT_TRUE(stdfs::path(video["folderPath"].get<std::string>()).filename().string().starts_with("短视频素材包-"));
    EXPECT_EQ(video["imagePaths"], Json::array());

    const Json kept = package("save_xiaohongshu_text",
                              {{"expertId", "copywriter"}, {"request", request({})}, {"saveToDesktop", false}});
    ASSERT_TRUE(kept.is_object());
    const stdfs::path kept_folder = kept["folderPath"].get<std::string>();
    EXPECT_EQ(kept_folder.parent_path(), paths->workspaces_dir / "copywriter-text");
    EXPECT_TRUE(kept_folder.filename().string().starts_with("小红书文案-防晒笔记-"));
    EXPECT_EQ(read_bytes(kept["textPath"].get<std::string>()), "标题\n防晒笔记\n\n正文\n正文");

    const Json shown = package("save_xiaohongshu_text",
                               {{"expertId", "copywriter"}, {"request", request({})}, {"saveToDesktop", true}});
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(stdfs::path(shown["folderPath"].get<std::string>()).parent_path(), home.home() / "Desktop");
    EXPECT_EQ(entries(home.home() / "Desktop").size(), 3u);

    // Without a desktop the desktop commands stop before the picture rule.
    shell.desktop.reset();
    EXPECT_EQ(call("save_xiaohongshu_material_package", {{"expertId", "copywriter"}, {"request", request({})}}),
              "error: unknown path");
    EXPECT_EQ(call("save_short_video_material_package", {{"expertId", "copywriter"}, {"request", request({})}}),
              "error: unknown path");
    EXPECT_EQ(call("save_xiaohongshu_text",
                   {{"expertId", "copywriter"}, {"request", request({})}, {"saveToDesktop", true}}),
              "error: unknown path");
    EXPECT_TRUE(package("save_xiaohongshu_text",
                        {{"expertId", "copywriter"}, {"request", request({})}, {"saveToDesktop", false}})
                    .is_object());
}

}  // namespace
}  // namespace nuvra
