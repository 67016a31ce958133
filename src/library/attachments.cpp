#include "library/attachments.hpp"

#include <utility>

#include "common/text.hpp"

namespace nuvra {

namespace {

constexpr std::array<std::pair<std::string_view, AttachmentKind>, 16> kKinds{{
    {"png", AttachmentKind::Image},  {"jpg", AttachmentKind::Image}, {"jpeg", AttachmentKind::Image},
    {"webp", AttachmentKind::Image}, {"mp4", AttachmentKind::Video}, {"mov", AttachmentKind::Video},
    {"webm", AttachmentKind::Video}, {"md", AttachmentKind::File},   {"pdf", AttachmentKind::File},
    {"ppt", AttachmentKind::File},   {"pptx", AttachmentKind::File}, {"docx", AttachmentKind::File},
    {"xls", AttachmentKind::File},   {"xlsx", AttachmentKind::File}, {"csv", AttachmentKind::File},
    {"txt", AttachmentKind::File},
}};

}  // namespace

std::optional<std::string_view> attachments::extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::expected<AttachmentKind, std::string> composer_attachment_kind(std::string_view path) {
    if (auto ext = attachments::extension(path)) {
        const std::string lowered = text::ascii_lower(*ext);
        for (const auto& [name, kind] : kKinds)
            if (name == lowered) return kind;
    }
    return std::unexpected(std::string(attachments::kUnsupportedType));
}

}  // namespace nuvra
