// Previews of Word documents (docx) and presentations (pptx).

#include <map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/text.hpp"
#include "library/file_cache.hpp"
#include "library/file_cache_office_xml.hpp"

namespace nuvra::file_cache {

namespace stdfs = std::filesystem;
using office_xml::local_name;

namespace {

// Text mode: every text node trimmed at both ends, empty ones dropped; CDATA, comments, declarations and
// processing instructions are not kept.
constexpr unsigned kTextMode = pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_trim_pcdata;
// Structure mode: the reader's defaults.
constexpr unsigned kStructureMode = pugi::parse_default;

constexpr std::string_view kExternalSlide = "PPTX 幻灯片不能引用外部文件";
constexpr std::string_view kOutsidePackage = "PPTX 关系路径越界";
constexpr std::string_view kMissingSlide = "PPTX 幻灯片关系缺失";
constexpr std::string_view kNoSlides = "PPTX 不包含可读取的幻灯片";

// Whether the element was written as one empty-element tag (<w:p/>) rather than a start and an end tag:
// the tree keeps no trace of that, the source does. `source` is the text the document was parsed from.
bool written_empty(const pugi::xml_node& element, std::string_view source) {
    if (element.first_child()) return false;
    const std::ptrdiff_t offset = element.offset_debug();
    if (offset < 0 || static_cast<std::size_t>(offset) >= source.size()) return false;
    char quote = 0;
    char previous = 0;
    for (std::size_t at = static_cast<std::size_t>(offset); at < source.size(); ++at) {
        const char c = source[at];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return previous == '/';
        }
        if (!quote && c != ' ' && c != '\t' && c != '\n' && c != '\r') previous = c;
    }
    return false;
}

FileCacheResult<std::string> read_utf8_part(const zip::ZipReader& package, std::string_view name) {
    auto bytes = office_xml::read_part(package, name);
    if (!bytes) return std::unexpected(bytes.error());
    if (!text::is_valid_utf8(*bytes))
        return std::unexpected(
            FileCacheError::io(IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8")));
    return std::move(*bytes);
}

// The part a slide relationship's target names, from the package root.
FileCacheResult<std::string> resolve_slide_target(std::string_view target) {
    std::string full;
    if (target.starts_with('/')) {
        while (target.starts_with('/')) target.remove_prefix(1);
        full = std::string(target);
    } else {
        full = fmt::format("ppt/{}", target);
    }
    std::vector<std::string_view> segments;
    std::string_view rest = full;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == "..") {
            if (segments.empty()) return std::unexpected(FileCacheError::parse(std::string(kOutsidePackage)));
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string part;
    for (std::string_view segment : segments) {
        if (!part.empty()) part.push_back('/');
        part.append(segment);
    }
    return part;
}

}  // namespace

FileCacheResult<DocumentPreview> preview_docx_with_limit(const fs::OpenedFile& file, std::string title,
                                                         std::size_t limit) {
    auto package = office_xml::open_package(file);
    if (!package) return std::unexpected(package.error());
    auto bytes = office_xml::read_part(*package, "word/document.xml");
    if (!bytes) return std::unexpected(bytes.error());
    pugi::xml_document xml;
    if (auto parsed = office_xml::parse(xml, *bytes, kTextMode); !parsed) return std::unexpected(parsed.error());

    // The runs of a paragraph run together; each paragraph written with an end tag ends a line.
    std::string text;
    office_xml::walk(
        xml,
        [&](const pugi::xml_node& node) {
            if (node.type() == pugi::node_pcdata) text += node.value();
            return true;
        },
        [&](const pugi::xml_node& node) {
            if (node.type() == pugi::node_element && std::string_view(node.name()) == "w:p" &&
                !written_empty(node, *bytes))
                text.push_back('\n');
        });
    auto [kept, truncated] = truncate_text_with_limit(std::move(text), limit);
    return DocumentPreview{PreviewKind::Word, std::move(title), std::move(kept), {}, truncated};
}

FileCacheResult<std::vector<std::string>> ordered_presentation_parts(const zip::ZipReader& package) {
    auto presentation = read_utf8_part(package, "ppt/presentation.xml");
    if (!presentation) return std::unexpected(presentation.error());
    auto relations = read_utf8_part(package, "ppt/_rels/presentation.xml.rels");
    if (!relations) return std::unexpected(relations.error());

    pugi::xml_document rels;
    if (auto parsed = office_xml::parse(rels, *relations, kStructureMode); !parsed) return std::unexpected(parsed.error());
    std::map<std::string, std::string> slides;  // relationship id -> part name
    std::optional<FileCacheError> failure;
    office_xml::walk(
        rels,
        [&](const pugi::xml_node& node) {
            if (failure) return false;
            if (node.type() != pugi::node_element || local_name(node) != "Relationship") return true;
            std::map<std::string, std::string, std::less<>> attributes;
            for (const pugi::xml_attribute& attribute : node.attributes())
                attributes[attribute.name()] = attribute.value();
            const auto type = attributes.find("Type");
            if (type == attributes.end() || !type->second.ends_with("/slide")) return true;
            if (const auto mode = attributes.find("TargetMode"); mode != attributes.end() && mode->second == "External") {
                failure = FileCacheError::parse(std::string(kExternalSlide));
                return false;
            }
            const auto id = attributes.find("Id");
            const auto target = attributes.find("Target");
            if (id == attributes.end() || target == attributes.end()) return true;
            auto part = resolve_slide_target(target->second);
            if (!part) {
                failure = part.error();
                return false;
            }
            slides[id->second] = std::move(*part);
            return true;
        },
        [](const pugi::xml_node&) {});
    if (failure) return std::unexpected(*failure);

    pugi::xml_document xml;
    if (auto parsed = office_xml::parse(xml, *presentation, kStructureMode); !parsed) return std::unexpected(parsed.error());
    std::vector<std::string> parts;
    office_xml::walk(
        xml,
        [&](const pugi::xml_node& node) {
            if (failure) return false;
            if (node.type() != pugi::node_element || local_name(node) != "sldId") return true;
            std::optional<std::string> id;
            for (const pugi::xml_attribute& attribute : node.attributes())
                if (std::string_view(attribute.name()).ends_with(":id")) id = attribute.value();
            const auto found = id ? slides.find(*id) : slides.end();
            if (found == slides.end()) {
                failure = FileCacheError::parse(std::string(kMissingSlide));
                return false;
            }
            parts.push_back(found->second);
            return true;
        },
        [](const pugi::xml_node&) {});
    if (failure) return std::unexpected(*failure);
    return parts;
}

FileCacheResult<DocumentPreview> preview_pptx(const fs::OpenedFile& file, std::string title) {
    auto package = office_xml::open_package(file);
    if (!package) return std::unexpected(package.error());
    auto parts = ordered_presentation_parts(*package);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) return std::unexpected(FileCacheError::parse(std::string(kNoSlides)));

    std::string text;
    const std::size_t shown = std::min(parts->size(), kSlideLimit);
    for (std::size_t index = 0; index < shown; ++index) {
        auto bytes = office_xml::read_part(*package, (*parts)[index]);
        if (!bytes) return std::unexpected(bytes.error());
        pugi::xml_document slide;
        if (auto parsed = office_xml::parse(slide, *bytes, kTextMode); !parsed) return std::unexpected(parsed.error());
        std::string joined;
        office_xml::walk(
            slide,
            [&](const pugi::xml_node& node) {
                if (node.type() == pugi::node_pcdata && *node.value()) {
                    if (!joined.empty()) joined.push_back('\n');
                    joined += node.value();
                }
                return true;
            },
            [](const pugi::xml_node&) {});
        text += fmt::format("第 {} 页\n{}\n\n", index + 1, joined);
    }
    auto [kept, cut] = truncate_text_with_limit(std::move(text), kPresentationCharacters);
    return DocumentPreview{PreviewKind::Presentation, std::move(title), std::move(kept), {},
                           cut || parts->size() > kSlideLimit};
}

}  // namespace nuvra::file_cache
