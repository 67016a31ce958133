#include "experts/copywriter/material_package.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "library/attachments.hpp"
#include "library/verified_copy.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMissingFields = "素材包缺少任务号、标题或正文。";
constexpr std::string_view kTooManyImages = "素材包最多包含7张图片。";
constexpr std::string_view kNameCountMismatch = "小红书素材包的图片路径和文件名数量不一致。";
constexpr std::string_view kRootUnresolved = "无法定位受管工作区：{}";
constexpr std::string_view kImageMissing = "图片不存在或已移动：{}";
constexpr std::string_view kImageOutsideWorkspaces = "只允许把Nuvra受管工作区中的图片放入桌面素材包。";
constexpr std::string_view kNotAnImage = "素材包附件必须是图片文件。";
constexpr std::string_view kTextMismatch = "文案写入校验失败。";
constexpr std::string_view kImageMismatch = "图片 {} 校验失败，未报告保存成功。";
constexpr std::string_view kFinalCheckFailed = "素材包最终校验失败，未报告保存成功。";

constexpr std::size_t kMaxFolderPartChars = 80;

using Failure = std::unexpected<std::string>;

Failure fail(std::string_view text) { return std::unexpected(std::string(text)); }
Failure fail_io(std::error_code ec) { return std::unexpected(os_error_text(ec)); }
Failure fail_errno(int error_number) { return fail_io({error_number, std::system_category()}); }

// A picture as it was checked: its canonical path and the file opened at that moment.
struct CheckedImage {
    stdfs::path path;
    fs::Descriptor file;
};

std::expected<CheckedImage, std::string> check_image(const std::string& image, const stdfs::path& root) {
    auto resolved = fs::canonical(image);
    if (!resolved) return std::unexpected(text::fill(kImageMissing, os_error_text(resolved.error().code)));
    stdfs::path canonical = std::move(*resolved);
    if (!fs::is_inside(canonical, root)) return fail(kImageOutsideWorkspaces);
    auto file = fs::open_regular_no_follow(canonical);
    if (!file) return fail(kImageOutsideWorkspaces);

    auto kind = composer_attachment_kind(canonical.string());
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != AttachmentKind::Image) return fail(kNotAnImage);
    return CheckedImage{std::move(canonical), std::move(*file)};
}

std::string package_text(const XiaohongshuMaterialPackageRequest& request) {
    std::string text = fmt::format("标题\n{}\n\n正文\n{}", request.title, request.body);
    if (!request.topics.empty()) {
        text += "\n\n话题\n";
        for (std::size_t i = 0; i < request.topics.size(); ++i) {
            if (i > 0) text += ' ';
            text += '#';
            text += request.topics[i];
        }
    }
    return text;
}

bool names_regular_file(const stdfs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Steps that fill the part folder and publish it under the final name.
std::expected<XiaohongshuMaterialPackage, std::string> fill_and_publish(
    const XiaohongshuMaterialPackageRequest& request, const std::vector<CheckedImage>& images,
    const stdfs::path& part_dir, const stdfs::path& final_dir) {
    const std::string text = package_text(request);
    const stdfs::path text_file = part_dir / std::string(material_package::kTextFileName);
    if (auto written = fs::write_file(text_file, text); !written) return fail_io(written.error().code);
    auto read_back = fs::read_file(text_file);
    if (!read_back) return fail_io(read_back.error().code);
    if (*read_back != text) return fail(kTextMismatch);

    std::vector<stdfs::path> final_images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::size_t number = i + 1;
        const auto extension = attachments::extension(images[i].path.native());
        const std::string name = fmt::format("{:02}.{}", number, extension.value_or(""));
        const stdfs::path copy = part_dir / name;
        if (auto copied = fs::copy_to_new_file(images[i].file, copy); !copied) return fail_io(copied.error().code);
        auto equal = files_have_equal_bytes(images[i].file, copy);
        if (!equal) return std::unexpected(std::move(equal.error()));
        if (!*equal) {
            std::error_code ignored;
            stdfs::remove(copy, ignored);
            return std::unexpected(text::fill(kImageMismatch, number));
        }
        final_images.push_back(final_dir / name);
    }

    if (::rename(part_dir.c_str(), final_dir.c_str()) != 0) return fail_errno(errno);

    const stdfs::path final_text = final_dir / std::string(material_package::kTextFileName);
    if (!names_regular_file(final_text)) return fail(kFinalCheckFailed);
    for (const stdfs::path& image : final_images)
        if (!names_regular_file(image)) return fail(kFinalCheckFailed);

    XiaohongshuMaterialPackage package;
    package.folder_path = text::path_text(final_dir);
    package.text_path = text::path_text(final_text);
    for (const stdfs::path& image : final_images) package.image_paths.push_back(text::path_text(image));
    return package;
}

}  // namespace

std::expected<XiaohongshuMaterialPackage, std::string> write_copywriter_material_package(
    XiaohongshuMaterialPackageRequest request, const stdfs::path& managed_root, const stdfs::path& base_dir,
    std::string_view label) {
    if (text::is_blank(request.task_id) || text::is_blank(request.title) || text::is_blank(request.body))
        return fail(kMissingFields);
    if (request.image_paths.size() > material_package::kMaxImages) return fail(kTooManyImages);
    if (request.image_names.size() != request.image_paths.size()) return fail(kNameCountMismatch);

    std::error_code ec;
    const stdfs::path root = stdfs::canonical(managed_root, ec);
    if (ec) return std::unexpected(text::fill(kRootUnresolved, os_error_text(ec)));

    std::vector<CheckedImage> images;
    for (const std::string& image : request.image_paths) {
        auto checked = check_image(image, root);
        if (!checked) return std::unexpected(std::move(checked.error()));
        images.push_back(std::move(*checked));
    }

    if (auto made = create_dir_all(base_dir); !made) return std::unexpected(made.error().display());

    const std::string suffix = fmt::format("{}-{}", clock::now_ms(), next_tool_call_sequence());
    // The title gives way where label, title and suffix together would make too long a folder name.
    const std::string title_part =
        fs::fit_name_part(safe_material_folder_part(request.title), label.size() + suffix.size() + 2);
    const stdfs::path final_dir = base_dir / fmt::format("{}-{}-{}", label, title_part, suffix);
    const stdfs::path part_dir = base_dir / fmt::format(".nuvra-material-{}.part", suffix);
    if (::mkdir(part_dir.c_str(), 0777) != 0) return fail_errno(errno);

    auto published = fill_and_publish(request, images, part_dir, final_dir);
    if (!published) {
        std::error_code ignored;
        if (stdfs::is_directory(stdfs::symlink_status(part_dir, ignored))) stdfs::remove_all(part_dir, ignored);
    }
    return published;
}

std::string safe_material_folder_part(std::string_view title) {
    static constexpr std::u32string_view kDropped = U"\"*/:<>?\\|";
    std::string kept;
    for (std::size_t pos = 0; pos < title.size();) {
        const text::Utf8Char c = text::decode_at(title, pos);
        const bool control = c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F);
        if (!control && kDropped.find(c.code_point) == std::u32string_view::npos)
            kept.append(title.substr(pos, c.length));
        pos += c.length;
    }
    std::string_view cleaned = text::trim(kept);
    while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.remove_suffix(1);
    if (cleaned.empty()) return "未命名";
    return std::string(text::truncate_chars(cleaned, kMaxFolderPartChars));
}

}  // namespace nuvra
