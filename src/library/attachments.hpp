#pragma once

// Composer attachments: which files may be attached, and as what.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace nuvra {

enum class AttachmentKind : std::uint8_t { Image, Video, File };

template <>
struct json_record::EnumTraits<AttachmentKind> {
    static constexpr std::array<std::string_view, 3> names{"image", "video", "file"};
    static constexpr bool object_form = false;
};

namespace attachments {

inline constexpr std::string_view kUnsupportedType = "不支持该附件类型；禁止发送可执行文件和脚本";

// The last extension of the path's final component ("a.tar.gz" -> "gz"); nothing when the name has no
// dot, or only the one it begins with (".profile").
std::optional<std::string_view> extension(std::string_view path);

}  // namespace attachments

// The kind of a file name or path by its extension, ASCII letters compared lower-cased: png, jpg, jpeg,
// webp are images; mp4, mov, webm videos; md, pdf, ppt, pptx, docx, xls, xlsx, csv, txt files. Anything
// else, or no extension, is refused with kUnsupportedType. The file is not touched.
std::expected<AttachmentKind, std::string> composer_attachment_kind(std::string_view path);

}  // namespace nuvra
