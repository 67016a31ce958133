#include "library/file_cache_office_xml.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nuvra::file_cache::office_xml {

FileCacheResult<zip::ZipReader> open_package(const fs::OpenedFile& file) {
    auto package = zip::ZipReader::open(file.reopen_path());
    if (!package) {
        if (package.error().kind == zip::ZipError::Kind::Open)
            return std::unexpected(FileCacheError::io(package.error().code));
        return std::unexpected(FileCacheError::parse(package.error().display()));
    }
    return std::move(*package);
}

namespace {

constexpr std::size_t kPrefixStep = 64 * 1024;

FileCacheError part_error(const zip::ZipError& error, std::string_view name) {
    switch (error.kind) {
        case zip::ZipError::Kind::TooLarge:
            return FileCacheError::parse(fmt::format("document part exceeds {} bytes: {}", zip::kMaxEntryBytes, name));
        case zip::ZipError::Kind::Read:
            return FileCacheError::io(IoError::custom(std::errc::io_error, error.display()));
        default:
            return FileCacheError::parse(error.display());
    }
}

}  // namespace

FileCacheResult<std::string> read_part(const zip::ZipReader& package, std::string_view name) {
    auto bytes = package.read(name, zip::kMaxEntryBytes);
    if (bytes) return std::move(*bytes);
    return std::unexpected(part_error(bytes.error(), name));
}

FileCacheResult<PartPrefix> PartPrefix::open(const zip::ZipReader& package, std::string_view name) {
    auto entry = package.open_entry(name, zip::kMaxEntryBytes);
    if (!entry) return std::unexpected(part_error(entry.error(), name));
    PartPrefix prefix(std::move(*entry), std::string(name));
    if (auto grown = prefix.grow(); !grown) return std::unexpected(std::move(grown.error()));
    return prefix;
}

FileCacheResult<void> PartPrefix::grow() {
    const std::size_t target = bytes_.size() + std::max(bytes_.size(), kPrefixStep);
    while (bytes_.size() < target && !entry_.finished()) {
        auto got = entry_.read_some(bytes_, std::min(kPrefixStep, target - bytes_.size()));
        if (!got) return std::unexpected(part_error(got.error(), name_));
    }
    return {};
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

FileCacheResult<bool> parse_prefix(pugi::xml_document& document, const PartPrefix& prefix, unsigned int flags) {
    if (prefix.complete()) {
        if (auto parsed = parse(document, prefix.bytes(), flags); !parsed) return std::unexpected(parsed.error());
        return true;
    }
    const std::string& bytes = prefix.bytes();
    const std::size_t last_markup = bytes.rfind('<');
    if (last_markup == std::string::npos) return false;
    const pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), flags, pugi::encoding_utf8);
    return result || static_cast<std::size_t>(result.offset) >= last_markup;
}

FileCacheResult<void> parse(pugi::xml_document& document, const std::string& bytes, unsigned int flags) {
    const pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), flags, pugi::encoding_utf8);
    if (!result)
        return std::unexpected(
            FileCacheError::parse(fmt::format("{} at offset {}", result.description(), result.offset)));
    return {};
}

}  // namespace nuvra::file_cache::office_xml
