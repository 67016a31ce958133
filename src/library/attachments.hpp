#pragma once

// Composer attachments: which files may be attached, and as what.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "files/file_tools.hpp"

namespace nuvra {

enum class AttachmentKind : std::uint8_t { Image, Video, File };

struct ComposerBytes;

template <>
struct json_record::Codec<ComposerBytes> {
    static ComposerBytes read(const Reader& reader, const Node& node);
    static OrderedJson write(const ComposerBytes& value);
};

template <>
struct json_record::EnumTraits<AttachmentKind> {
    static constexpr std::array<std::string_view, 3> names{"image", "video", "file"};
    static constexpr bool object_form = false;
};

namespace attachments {

inline constexpr std::string_view kUnsupportedType = "不支持该附件类型；禁止发送可执行文件和脚本";

// The last extension of the path's final component ("a.tar.gz" -> "gz"); nothing when the name has no
// dot, or only the one it begins with (".profile"), and for a final "." or "..".
std::optional<std::string_view> extension(std::string_view path);
// The same, ASCII letters lowered: the one extension rule of the composer table, the library kinds and
// the attachment allow list.
std::optional<std::string> lowered_extension(const std::filesystem::path& path);

}  // namespace attachments

// The kind of a file name or path by its extension, ASCII letters compared lower-cased: png, jpg, jpeg,
// webp are images; mp4, mov, webm videos; md, pdf, ppt, pptx, docx, xls, xlsx, csv, txt files. Anything
// else, or no extension, is refused with kUnsupportedType. The file is not touched.
std::expected<AttachmentKind, std::string> composer_attachment_kind(std::string_view path);

class FileToolService;

// ---- composer staging: files the user pastes, picks or drops, copied into the composer drafts folder

// The content of a file the page sends: a list of byte values, or the same bytes as one Base64 text.
// The list costs the reader a parsed value per byte, so the page sends Base64, which is read at the cost
// of the text alone; the list stays accepted for every other caller.
struct ComposerBytes {
    std::vector<std::uint8_t> data;

    // The bytes of Base64 text, or the reader's message for text that is not Base64.
    static std::expected<ComposerBytes, std::string> from_base64(std::string_view text);
};

// The request of save_chat_attachment: the file name, the MIME type the page reports (not used: the
// name's extension decides) and the content.
struct SaveComposerAttachmentRequest {
    std::string name;
    std::string mime_type;
    ComposerBytes bytes;

    static constexpr std::string_view record_name = "SaveComposerAttachmentRequest";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = SaveComposerAttachmentRequest;
        return std::tuple{field("name", &R::name), field("mimeType", &R::mime_type), field("bytes", &R::bytes)};
    }
};

// One staged file as the composer attaches it.
struct StagedComposerAttachment {
    std::string path;
    std::string name;
    AttachmentKind kind = AttachmentKind::File;
    std::string mime_type;
    std::uint64_t size_bytes = 0;

    bool operator==(const StagedComposerAttachment&) const = default;

    static constexpr std::string_view record_name = "StagedComposerAttachment";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = StagedComposerAttachment;
        return std::tuple{field("path", &S::path), field("name", &S::name), field("kind", &S::kind),
                          field("mimeType", &S::mime_type), field("sizeBytes", &S::size_bytes)};
    }
};

// Numbers the staged files of this process; the first name takes 1.
inline std::atomic<std::uint64_t> COMPOSER_IMAGE_SEQUENCE{1};

namespace attachments {

inline constexpr std::uint64_t kMaxAttachmentBytes = 104'857'600;
inline constexpr std::uint64_t kMaxImageBytes = 20'971'520;
inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::size_t kMaxStagedPaths = 10;

inline constexpr std::string_view kTooLarge = "单个附件必须小于 100MB";
inline constexpr std::string_view kNotAFile = "仅支持拖入文件，不支持文件夹";
inline constexpr std::string_view kBadFileName = "附件文件名无效";
inline constexpr std::string_view kImageTooLarge = "图片必须小于 20MB";
inline constexpr std::string_view kUnknownImage = "无法识别图片格式";
inline constexpr std::string_view kImageFormat = "仅支持 PNG、JPG 和 WebP 图片";
inline constexpr std::string_view kImageDecode = "图片解码失败：{}";
inline constexpr std::string_view kImageSize = "图片尺寸无效或超过 16384 像素";

// Each of "*/:<>?\| becomes '_'; every other character (controls and spaces too) stays.
std::string composer_file_name_filter(std::string_view name);

// The MIME type of a name by its extension; "application/octet-stream" outside the table.
std::string_view composer_mime_type(std::string_view name);

}  // namespace attachments

// The place of a new staged file in workspaces/composer-drafts, reached below the workspaces (its folder
// made there, data root resolved from HOME now): "{stem}-{ms}-{sequence}.{ext}", the stem filtered, cut to
// 80 characters and trimmed ("附件" when nothing is left), the extension lowered ("file" when there is none).
std::expected<Destination, std::string> composer_destination(std::string_view name);

// An image the composer accepts: 1 byte to 20 MiB of PNG, JPEG or WebP (told by the content, whatever the
// name says) that decodes in full, each side 1 to 16384 pixels.
std::expected<void, std::string> validate_composer_image(std::string_view bytes);

// The answer for a staged file: its path and size on disk, the name and kind given, the name's MIME type.
std::expected<StagedComposerAttachment, std::string> staged_composer_attachment(const std::filesystem::path& destination,
                                                                               std::string_view name,
                                                                               AttachmentKind kind);

// Stages pasted or picked content under `name` and authorizes the copy for the file tools.
std::expected<StagedComposerAttachment, std::string> stage_composer_bytes(FileToolService& files,
                                                                         std::string_view name,
                                                                         std::string_view mime_type,
                                                                         std::string_view bytes);

// Stages dropped files one by one (each copy authorized); the first failure answers, and the copies made
// before it stay.
std::expected<std::vector<StagedComposerAttachment>, std::string> stage_composer_paths(
    FileToolService& files, const std::vector<std::string>& paths);

// Removes staged files that no page will attach: those of the given paths that lie directly in the
// composer drafts folder (anything else is left alone). A file already gone is no failure.
void discard_composer_drafts(const std::vector<std::string>& paths);

// The body of stage_chat_attachments: the first ten paths staged, the rest dropped without a word.
std::expected<std::vector<StagedComposerAttachment>, std::string> stage_chat_attachments(
    FileToolService& files, std::vector<std::string> paths);

}  // namespace nuvra
