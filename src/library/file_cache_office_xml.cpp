#include "library/file_cache_office_xml.hpp"

#include <fmt/format.h>

namespace nuvra::file_cache::office_xml {

FileCacheResult<zip::ZipReader> open_package(const std::filesystem::path& path) {
    auto package = zip::ZipReader::open(path);
    if (!package) {
        if (package.error().kind == zip::ZipError::Kind::Open)
            return std::unexpected(FileCacheError::io(package.error().code));
        return std::unexpected(FileCacheError::parse(package.error().display()));
    }
    return std::move(*package);
}

FileCacheResult<std::string> read_part(const zip::ZipReader& package, std::string_view name) {
    auto bytes = package.read(name, zip::kMaxEntryBytes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().kind) {
        case zip::ZipError::Kind::TooLarge:
            return std::unexpected(
                FileCacheError::parse(fmt::format("document part exceeds {} bytes: {}", zip::kMaxEntryBytes, name)));
        case zip::ZipError::Kind::Read:
            return std::unexpected(FileCacheError::io(IoError::custom(std::errc::io_error, bytes.error().display())));
        default:
            return std::unexpected(FileCacheError::parse(bytes.error().display()));
    }
}

std::string_view local_name(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view local_name(const pugi::xml_node& node) { return local_name(std::string_view(node.name())); }

void append_text(const pugi::xml_node& node, std::string& out) {
    walk(
        node,
        [&](const pugi::xml_node& child) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
            return true;
        },
        [](const pugi::xml_node&) {});
}

FileCacheResult<void> parse(pugi::xml_document& document, const std::string& bytes, unsigned int flags) {
    const pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), flags, pugi::encoding_utf8);
    if (!result)
        return std::unexpected(
            FileCacheError::parse(fmt::format("{} at offset {}", result.description(), result.offset)));
    return {};
}

}  // namespace nuvra::file_cache::office_xml
