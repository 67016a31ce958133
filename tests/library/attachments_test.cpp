// Which files may be attached, and whether two files hold the same bytes.

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "library/attachments.hpp"
#include "library/verified_copy.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

TEST(ComposerAttachmentKind, ByTheLastExtensionInAnyCase) {
    const std::string refused = "不支持该附件类型；禁止发送可执行文件和脚本";
    const struct {
        const char* path;
        const char* kind;  // nullptr: refused
    } cases[] = {
        {"a.png", "image"},        {"/x/y/b.JPG", "image"},    {"c.Jpeg", "image"},      {"d.webp", "image"},
        {"clip.MP4", "video"},     {"clip.mov", "video"},      {"clip.webm", "video"},   {"notes.md", "file"},
        {"r.pdf", "file"},         {"s.ppt", "file"},          {"s.pptx", "file"},       {"w.docx", "file"},
        {"x.xls", "file"},         {"x.xlsx", "file"},         {"t.csv", "file"},        {"t.txt", "file"},
        {"archive.tar.png", "image"}, {"anim.gif", nullptr},   {"run.sh", nullptr},      {"w.doc", nullptr},
        {"noext", nullptr},        {".png", nullptr},          {"dir.png/file", nullptr}, {"a.", nullptr},
        {"a.png.exe", nullptr},    {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto kind = composer_attachment_kind(c.path);
        if (c.kind) {
            ASSERT_TRUE(kind) << kind.error();
            EXPECT_EQ(json_record::enum_name(*kind), c.kind);
        } else {
            EXPECT_EQ(kind.error(), refused);
        }
    }
}

TEST(FilesHaveEqualBytes, ComparesSizesThenEveryByte) {
    test::TempDir dir;
    auto put = [&](const char* name, const std::string& bytes) {
        EXPECT_TRUE(fs::write_file(dir.path() / name, bytes));
        return dir.path() / name;
    };
    const std::string big(200 * 1024, 'q');
    std::string big_changed = big;
    big_changed[150 * 1024] = 'r';
    const auto a = put("a", big), same = put("same", big), changed = put("changed", big_changed),
               shorter = put("shorter", big.substr(1)), empty = put("empty", "");

    EXPECT_EQ(files_have_equal_bytes(a, same), true);
    EXPECT_EQ(files_have_equal_bytes(a, changed), false);
    EXPECT_EQ(files_have_equal_bytes(a, shorter), false);
    EXPECT_EQ(files_have_equal_bytes(empty, put("empty-too", "")), true);
    EXPECT_EQ(files_have_equal_bytes(a, dir.path() / "gone").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(files_have_equal_bytes(dir.path() / "gone", a).error(), "No such file or directory (os error 2)");

    auto opened = fs::open_regular_no_follow(a);
    ASSERT_TRUE(opened);
    EXPECT_EQ(files_have_equal_bytes(*opened, same), true);
    EXPECT_EQ(files_have_equal_bytes(*opened, same), true);  // the descriptor's offset plays no part
    EXPECT_EQ(files_have_equal_bytes(*opened, changed), false);
}

}  // namespace
}  // namespace nuvra
