// Composer staging: the drafts folder's names, the kind and MIME tables, the image checks in their
// order, the size limits, and what stays staged and authorized when a later path fails.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/vips.hpp"
#include "core/app_paths.hpp"
#include "core/app_state.hpp"
#include "files/file_tools.hpp"
#include "ipc/call_text.hpp"
#include "ipc/dispatcher.hpp"
#include "library/attachments.hpp"
#include "library/commands.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

class NoTrash final : public host::Trash {
  public:
    std::expected<void, std::string> move_to_trash(const stdfs::path&) override {
        return std::unexpected(std::string("no trash here"));
    }
};

// An image of the given size in a format libvips writes ("png", "jpeg", "webp").
std::string image(int width, int height, std::string_view format) {
    vips::ensure_started();
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
    vips::Ref<VipsImage> owned{black};
    void* buffer = nullptr;
    std::size_t size = 0;
    const int failed = format == "png"    ? vips_pngsave_buffer(black, &buffer, &size, nullptr)
                       : format == "jpeg" ? vips_jpegsave_buffer(black, &buffer, &size, nullptr)
                                          : vips_webpsave_buffer(black, &buffer, &size, nullptr);
    EXPECT_EQ(failed, 0) << vips::take_error();
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

class StagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drafts = home.data_root() / "workspaces" / "composer-drafts";
        // The file tools' own workspace lies elsewhere, so only an authorization lets them reach a draft.
        auto created = FileToolService::create(tools_dir.path() / "config", tools_dir.path() / "workspaces",
                                               std::make_shared<NoTrash>());
        ASSERT_TRUE(created) << created.error().display();
        files = *created;
    }

    bool authorized(const std::string& path) const { return files->resolve_existing(path).has_value(); }

    stdfs::path put(std::string_view name, std::string_view bytes) {
        const stdfs::path path = picked.path() / name;
        EXPECT_TRUE(fs::write_file(path, bytes));
        return path;
    }

    std::expected<StagedComposerAttachment, std::string> save(std::string_view name, std::string_view bytes,
                                                               std::string_view mime = "application/octet-stream") {
        return stage_composer_bytes(*files, name, mime, bytes);
    }

    test::TempHome home;
    test::TempDir tools_dir, picked;
    stdfs::path drafts;
    std::shared_ptr<FileToolService> files;
};

TEST(ComposerTables, FilterMimeAndLastExtension) {
    EXPECT_EQ(attachments::composer_file_name_filter("a\"b*c/d:e<f>g?h\\i|j k\t附"), "a_b_c_d_e_f_g_h_i_j k\t附");
    const std::pair<const char*, const char*> mimes[] = {
        {"a.PNG", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.webp", "image/webp"},
        {"a.mp4", "video/mp4"}, {"a.mov", "video/quicktime"}, {"a.webm", "video/webm"}, {"a.md", "text/markdown"},
        {"a.txt", "text/plain"}, {"a.csv", "text/csv"}, {"a.Pdf", "application/pdf"},
        {"a.ppt", "application/vnd.ms-powerpoint"}, {"a.xls", "application/vnd.ms-excel"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"a.gif", "application/octet-stream"}, {"noext", "application/octet-stream"},
    };
    for (const auto& [name, mime] : mimes) EXPECT_EQ(attachments::composer_mime_type(name), mime) << name;
    const std::pair<const char*, std::optional<std::string>> extensions[] = {
        {"/a/b.TAR.Gz", "gz"}, {".pdf", std::nullopt}, {"a/.", std::nullopt}, {"a/..", std::nullopt},
        {"x.", ""},            {"dir.d/x", std::nullopt},
    };
    for (const auto& [path, ext] : extensions) EXPECT_EQ(attachments::lowered_extension(path), ext) << path;
}

TEST_F(StagingTest, DestinationNamesFilterCutAndTrimTheStem) {
    const std::string hundred = std::string(60, 'x') + std::string(40, 'y');
    std::string emoji;  // 80 characters of 4 bytes: cut further, so that the name keeps within 255 bytes
    for (int i = 0; i < 80; ++i) emoji += "📎";
    const std::string emoji_stem =
        emoji.substr(0, 4 * ((255 - 40 - std::string("-1700000000000-1.png").size()) / 4));
    const struct {
        std::string name;
        std::string stem;
        std::string extension;
    } cases[] = {
        {"a?b.PNG", "a_b", "png"},
        {"  a:b?c  .pdf", "a_b_c", "pdf"},
        {hundred + ".txt", hundred.substr(0, 80), "txt"},
        {"    .md", "附件", "md"},
        {"报告.DOCX", "报告", "docx"},
        {"README", "README", "file"},
        {emoji + ".png", emoji_stem, "png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto destination = composer_destination(c.name);
        ASSERT_TRUE(destination) << destination.error();
        EXPECT_EQ(destination->path.parent_path(), drafts);
        const std::string file = destination->path.filename().string();
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(file, parts, std::regex("(.*)-([0-9]+)-([0-9]+)\\.([a-z]+)")));
        EXPECT_EQ(parts[1], c.stem);
        EXPECT_EQ(parts[4], c.extension);
    }
    EXPECT_TRUE(stdfs::is_directory(drafts));

    // Two names in one millisecond differ by their sequence numbers.
    auto first = composer_destination("same.pdf"), second = composer_destination("same.pdf");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path, second->path);
}

TEST_F(StagingTest, BytesAreStagedWithTheKindAndMimeOfTheName) {
    auto staged = save("a?b.PDF", "%PDF-1.7", "image/png");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->name, "a?b.PDF");
    EXPECT_EQ(staged->kind, AttachmentKind::File);
    EXPECT_EQ(staged->mime_type, "application/pdf");
    EXPECT_EQ(staged->size_bytes, 8u);
    EXPECT_TRUE(staged->path.starts_with((drafts / "a_b-").string())) << staged->path;
    EXPECT_TRUE(staged->path.ends_with(".pdf"));
    EXPECT_EQ(*fs::read_file(staged->path), "%PDF-1.7");
    EXPECT_EQ(test::names_in(drafts),
              std::vector<std::string>{stdfs::path(staged->path).filename().string()});
    EXPECT_TRUE(authorized(staged->path));

    auto png = save("photo.png", image(4, 3, "png"), "text/plain");
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->kind, AttachmentKind::Image);
    EXPECT_EQ(png->mime_type, "image/png");
    EXPECT_EQ(json_record::dump(json_record::write(*png)).substr(0, 9), R"({"path":")");
}

// A draft whose page went before it took it is removed; nothing outside the drafts folder is, whatever
// path is given.
TEST_F(StagingTest, DiscardsOnlyDraftsNoPageTook) {
    auto first = save("画册.pdf", "%PDF-1.7");
    auto second = save("kept.txt", "kept");
    ASSERT_TRUE(first && second);
    const stdfs::path beside = home.data_root() / "workspaces" / "kept.txt";
    ASSERT_TRUE(fs::write_file(beside, "x"));
    discard_composer_drafts({first->path, beside.string(), (drafts / ".." / "kept.txt").string(), "relative.txt",
                             drafts.string(), (drafts / "gone.txt").string()});
    EXPECT_EQ(test::names_in(drafts), std::vector<std::string>{stdfs::path(second->path).filename().string()});
    EXPECT_TRUE(stdfs::exists(beside));
}

// The request's bytes come as a list of numbers from any caller, or as Base64 from the page, which
// sends whole files that way; a file's worth of Base64 is read as one text, never a value per byte.
TEST(SaveComposerAttachmentRequest, BytesAsAListOrAsBase64) {
    using Request = SaveComposerAttachmentRequest;
    const std::vector<std::uint8_t> three{1, 2, 255};
    for (const char* text : {R"({"name":"a.txt","mimeType":"","bytes":[1,2,255]})",
                             R"({"name":"a.txt","mimeType":"","bytes":"AQL/"})", R"(["a.txt","","AQL/"])"}) {
        auto read = json_record::from_value<Request>(nlohmann::json::parse(text));
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_EQ(read->bytes.data, three) << text;
    }
    const std::pair<const char*, const char*> refused[] = {
        {R"({"name":"a.txt","mimeType":"","bytes":"AQL"})",
         "invalid value: a text of 3 characters that is not Base64, expected a sequence or Base64 text"},
        {R"({"name":"a.txt","mimeType":"","bytes":"AQ L/"})",
         "invalid value: a text of 5 characters that is not Base64, expected a sequence or Base64 text"},
        {R"({"name":"a.txt","mimeType":"","bytes":5})", "invalid type: integer `5`, expected a sequence or Base64 text"},
        {R"({"name":"a.txt","mimeType":"","bytes":[1,256]})", "invalid value: integer `256`, expected u8"},
    };
    for (const auto& [text, message] : refused) {
        auto read = json_record::from_value<Request>(nlohmann::json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), message);
    }

    std::string content(20 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
    const nlohmann::json big = {{"name", "大文件.pdf"}, {"mimeType", "application/pdf"}, {"bytes", crypto::base64_encode(content)}};
    auto read = json_record::from_value<Request>(big);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->bytes.data.size(), content.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), read->bytes.data.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

// save_chat_attachment with its arguments read as the headless host reads a call's body: a file's worth of
// Base64 or of byte values is read into bytes on the way. Every form of the bytes answers as when the
// arguments are parsed plainly.
class SaveChatAttachmentCommand : public StagingTest {
  protected:
    void SetUp() override {
        StagingTest::SetUp();
        state.manage(files);
        register_library_commands(table);
    }
    void TearDown() override { runtime.blocking_pool.shutdown(); }

    // The staged copy's bytes, or "error: " and the error.
    std::string call(const nlohmann::json& args) {
        const std::string answer = test::dispatch(dispatcher, "save_chat_attachment", args);
        if (answer.starts_with("error: ")) return answer;
        return fs::read_file(json_record::parse_external(answer)->at("path").get<std::string>()).value();
    }

    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::CommandTable table;
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(SaveChatAttachmentCommand, EveryFormOfTheBytesAsBefore) {
    std::string content(100'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
    const std::string base64 = crypto::base64_encode(content);
    std::string list = "[";
    for (const char c : content) list += std::to_string(static_cast<unsigned char>(c)) + ",";
    list.back() = ']';
    const std::string refused = "error: invalid args `request` for command `save_chat_attachment`: ";
    const std::string not_base64 = refused + "invalid value: a text of " + std::to_string(base64.size() + 1) +
                                   " characters that is not Base64, expected a sequence or Base64 text";
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"request":{"name":"a.pdf","mimeType":"application/pdf","bytes":")" + base64 + R"("}})", content},
        {R"({"request":["a.pdf","application/pdf",")" + base64 + R"("]})", content},
        {R"({"request":{"name":"a.pdf","mimeType":"","bytes":"AQL/"}})", "\x01\x02\xff"},
        {R"({"request":{"name":"a.pdf","mimeType":"","bytes":[1,2,255]}})", "\x01\x02\xff"},
        {R"({"request":{"name":"a.pdf","mimeType":"application/pdf","bytes":)" + list + "}}", content},
        {R"({"request":["a.pdf","application/pdf",)" + list + "]}", content},
        {R"({"request":{"name":"a.png","mimeType":"image/png","bytes":)" + list + "}}",
         "error: 无法识别图片格式"},
        {R"({"request":{"name":"a.pdf","mimeType":"","bytes":")" + base64 + R"(!"}})", not_base64},
        {R"({"request":{"mimeType":"","bytes":")" + base64 + R"("}})", refused + "missing field `name`"},
        {R"({"request":["a.pdf",")" + base64 + R"("]})",
         refused + "invalid length 2, expected struct SaveComposerAttachmentRequest with 3 elements"},
        {R"({"request":{"name":"run.sh","mimeType":"","bytes":")" + base64 + R"("}})",
         "error: 不支持该附件类型；禁止发送可执行文件和脚本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        auto bulk = ipc::parse_call_text(c.body);
        ASSERT_TRUE(bulk) << bulk.error();
        const std::string answer = call(*bulk);
        EXPECT_TRUE(answer == c.answer) << answer.substr(0, 300);
        EXPECT_TRUE(call(*json_record::parse_external(c.body)) == answer);
    }
}

TEST_F(StagingTest, RefusalsInOrder) {
    const std::string png_header("\x89PNG\r\n\x1a\n", 8);
    std::string truncated_jpeg = image(256, 256, "jpeg");
    truncated_jpeg.resize(truncated_jpeg.size() / 2);
    const struct {
        std::string name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"empty.pdf", "", "单个附件必须小于 100MB"},
        {"run.sh", "x", "不支持该附件类型；禁止发送可执行文件和脚本"},
        {".png", "x", "不支持该附件类型；禁止发送可执行文件和脚本"},
        {"anim.gif", "GIF89a", "不支持该附件类型；禁止发送可执行文件和脚本"},
        {"old.doc", "x", "不支持该附件类型；禁止发送可执行文件和脚本"},
        {"big.png", png_header + std::string(25 * 1024 * 1024, '\0'), "图片必须小于 20MB"},
        {"text.png", "just text", "无法识别图片格式"},
        {"anim.png", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13), "仅支持 PNG、JPG 和 WebP 图片"},
        {"wide.png", image(16385, 1, "png"), "图片尺寸无效或超过 16384 像素"},
        {std::string("a\0b.pdf", 7), "x", "附件文件名无效"},  // the system would cut the name at the NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto staged = save(c.name, c.bytes);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), c.error);
    }
    auto broken = save("cut.jpg", truncated_jpeg);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("图片解码失败：")) << broken.error();
    EXPECT_FALSE(stdfs::exists(drafts) && !stdfs::is_empty(drafts));

    // WebP content under a .png name is accepted: the content decides, not the name.
    auto webp = save("really-webp.png", image(8, 8, "webp"));
    ASSERT_TRUE(webp) << webp.error();
    EXPECT_EQ(webp->mime_type, "image/png");
}

TEST_F(StagingTest, PickedFilesUpToTheLimitAndOneByteMore) {
    const stdfs::path exact = picked.path() / "exact.pdf", over = picked.path() / "over.pdf";
    for (const auto& [path, size] : {std::pair{exact, attachments::kMaxAttachmentBytes},
                                     std::pair{over, attachments::kMaxAttachmentBytes + 1}}) {
        std::ofstream(path).close();
        stdfs::resize_file(path, size);  // sparse
    }
    auto refused = stage_chat_attachments(*files, {over.string()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "单个附件必须小于 100MB");
    auto staged = stage_chat_attachments(*files, {exact.string()});
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_EQ(staged->size(), 1u);
    EXPECT_EQ(staged->front().size_bytes, attachments::kMaxAttachmentBytes);
    EXPECT_EQ(staged->front().name, "exact.pdf");
    stdfs::remove(staged->front().path);
}

TEST_F(StagingTest, PickedPathsStopAtTheFirstFailureKeepingEarlierCopies) {
    EXPECT_EQ(stage_chat_attachments(*files, {}).value(), std::vector<StagedComposerAttachment>{});

    std::vector<std::string> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back(put(fmt::format("n{}.txt", i), "t").string());
    auto ten = stage_chat_attachments(*files, eleven);
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->size(), 10u);
    EXPECT_EQ(ten->back().name, "n9.txt");

    const stdfs::path folder = picked.path() / "folder.pdf";
    stdfs::create_directory(folder);
    const std::string one = put("one.md", "# one").string(), two = put("two.csv", "a,b").string();
    const std::string empty = put("empty.txt", "").string();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{one, two, folder.string(), one}, "仅支持拖入文件，不支持文件夹"},
        {{one, two, empty}, "单个附件必须小于 100MB"},
        {{one, two, put("tool.exe", "MZ").string()}, "不支持该附件类型；禁止发送可执行文件和脚本"},
        {{one, two, (picked.path() / "gone.txt").string()}, "No such file or directory (os error 2)"},
        {{one, two, one + std::string("\0.txt", 5)}, "Invalid argument (os error 22)"},
    };
    for (const auto& [paths, error] : cases) {
        SCOPED_TRACE(error);
        const std::size_t before = std::distance(stdfs::directory_iterator(drafts), stdfs::directory_iterator());
        auto staged = stage_chat_attachments(*files, paths);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), error);
        std::vector<stdfs::path> after;
        for (const auto& entry : stdfs::directory_iterator(drafts)) after.push_back(entry.path());
        ASSERT_EQ(after.size(), before + 2);  // the first two stay, and stay authorized
        for (const auto& path : after) EXPECT_TRUE(authorized(path.string())) << path;
    }
    // The source is never authorized: only its staged copy is.
    EXPECT_FALSE(authorized(one));
}

}  // namespace
}  // namespace nuvra
