#include "experts/copywriter/material_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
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

// A regular file named `name` in the open folder `folder`, links not followed.
bool holds_regular_file(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// A new file `name` in the part folder, made there exclusively and never through a link, and noted as the
// call's own so that a clean-up removes it.
std::expected<fs::Descriptor, std::string> new_file_in(fs::MadeItem& part, const std::string& name) {
    fs::Descriptor fd(
        ::openat(part.folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail_errno(errno);
    if (!part.note(fd.get())) return fail_errno(errno);
    return fd;
}

// The package's place: its base folder reached below the managed root when it lies there (the text-only
// folder of the workspaces), else below itself (the desktop, made first when missing).
std::expected<Destination, std::string> package_place(const stdfs::path& managed_root, const stdfs::path& base_dir,
                                                      const std::string& final_name) {
    const stdfs::path inside = base_dir.lexically_relative(managed_root);
    const bool in_root = !inside.empty() && *inside.begin() != "..";
    if (!in_root)
        if (auto made = create_dir_all(base_dir); !made) return std::unexpected(made.error().display());
    auto place = in_root ? Destination::below(managed_root, inside / final_name)
                         : Destination::below(base_dir, final_name);
    if (!place) return fail_io(place.error().code);
    return std::move(*place);
}

// Fills the part folder with the text file and the pictures, each verified; gives the pictures' names.
std::expected<std::vector<std::string>, std::string> fill(const XiaohongshuMaterialPackageRequest& request,
                                                          const std::vector<CheckedImage>& images, fs::MadeItem& part) {
    const std::string text = package_text(request);
    {
        auto file = new_file_in(part, std::string(material_package::kTextFileName));
        if (!file) return std::unexpected(std::move(file.error()));
        if (!fs::write_all(file->get(), text)) return fail_errno(errno);
        auto read_back = fs::read_prefix(*file, text.size() + 1);
        if (!read_back) return fail_io(read_back.error().code);
        if (*read_back != text) return fail(kTextMismatch);
        if (file->close() != 0) return fail_errno(errno);
    }

    std::vector<std::string> image_names;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::size_t number = i + 1;
        const auto extension = attachments::extension(images[i].path.native());
        const std::string name = fmt::format("{:02}.{}", number, extension.value_or(""));
        auto copy = new_file_in(part, name);
        if (!copy) return std::unexpected(std::move(copy.error()));
        if (auto copied = fs::copy_into(images[i].file, *copy); !copied) return fail_io(copied.error().code);
        auto equal = files_have_equal_bytes(images[i].file, *copy);
        if (!equal) return std::unexpected(std::move(equal.error()));
        if (!*equal) {
            ::unlinkat(part.folder.get(), name.c_str(), 0);
            return std::unexpected(text::fill(kImageMismatch, number));
        }
        image_names.push_back(name);
    }
    return image_names;
}

// The published folder, `name` in the open folder `base`, holds the text file and every picture.
bool published_whole(int base, const std::string& name, const std::vector<std::string>& image_names) {
    auto published = fs::open_beneath(base, std::span(&name, 1));
    if (!published || !holds_regular_file(published->get(), std::string(material_package::kTextFileName)))
        return false;
    return std::ranges::all_of(image_names, [&](const std::string& image) {
        return holds_regular_file(published->get(), image);
    });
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

    const std::string suffix = fmt::format("{}-{}", clock::now_ms(), next_tool_call_sequence());
    // The title gives way where label, title and suffix together would make too long a folder name.
    const std::string title_part =
        fs::fit_name_part(safe_material_folder_part(request.title), label.size() + suffix.size() + 2);
    auto place = package_place(managed_root, base_dir, fmt::format("{}-{}-{}", label, title_part, suffix));
    if (!place) return std::unexpected(std::move(place.error()));
    // Every step from here on goes below the base folder, opened once: nothing is named by a path again.
    auto base = place->make_folder();
    if (!base) return fail_io(base.error().code);
    const std::string part_name = fmt::format(".nuvra-material-{}.part", suffix);
    if (::mkdirat(base->get(), part_name.c_str(), 0777) != 0) return fail_errno(errno);
    auto part_folder = fs::open_beneath(base->get(), std::span(&part_name, 1));
    auto part = part_folder ? fs::made_item(base->get(), part_name, part_folder->get())
                            : fs::Result<fs::MadeItem>(std::unexpected(part_folder.error()));
    if (!part) return fail_io(part.error().code);

    // A failure before the folder gets its name removes the folder this call made, and only that one.
    auto filled = fill(request, images, *part);
    if (!filled) {
        (void)fs::remove_made(*part);
        return std::unexpected(std::move(filled.error()));
    }
    if (auto renamed = fs::rename_made(*part, base->get(), place->name); !renamed) {
        (void)fs::remove_made(*part);
        return fail_io(renamed.error().code);
    }
    if (!published_whole(base->get(), place->name, *filled)) return fail(kFinalCheckFailed);

    XiaohongshuMaterialPackage package;
    package.folder_path = text::path_text(place->path);
    package.text_path = text::path_text(place->path / std::string(material_package::kTextFileName));
    for (const std::string& name : *filled) package.image_paths.push_back(text::path_text(place->path / name));
    return package;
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
