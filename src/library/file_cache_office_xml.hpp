#pragma once

// What the package previews share: reading one part of an Office package, and names of XML elements.

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/fs.hpp"
#include "common/zip_reader.hpp"
#include "library/file_cache.hpp"

namespace nuvra::file_cache::office_xml {

// Opens the opened file as a package: a file that cannot be read is Io, one that is no ZIP archive Parse.
FileCacheResult<zip::ZipReader> open_package(const fs::OpenedFile& file);

// One part read whole: missing or larger than 256 MiB inflated is Parse, a damaged entry Io.
FileCacheResult<std::string> read_part(const zip::ZipReader& package, std::string_view name);

// The leading bytes of one part, inflated only as far as its reader asks (failures as read_part). It
// borrows the package, which must outlive it.
class PartPrefix {
  public:
    static FileCacheResult<PartPrefix> open(const zip::ZipReader& package, std::string_view name);

    const std::string& bytes() const { return bytes_; }
    // Whether the bytes are the whole part.
    bool complete() const { return entry_.finished(); }
    // Inflates about as many bytes again as are held (at least 64 KiB), or up to the end of the part.
    FileCacheResult<void> grow();

  private:
    PartPrefix(zip::ZipEntry entry, std::string name) : entry_(std::move(entry)), name_(std::move(name)) {}
    zip::ZipEntry entry_;
    std::string name_;
    std::string bytes_;
};

// The part of an element's name after its last colon.
std::string_view local_name(const pugi::xml_node& node);
std::string_view local_name(std::string_view name);

// Visits every node below `root` in document order without recursion, so nesting depth costs no stack:
// enter(node) before its children (returning false skips them), leave(node) after them.
template <class Enter, class Leave>
void walk(const pugi::xml_node& root, Enter&& enter, Leave&& leave) {
    pugi::xml_node node = root.first_child();
    while (node) {
        if (enter(node) && node.first_child()) {
            node = node.first_child();
            continue;
        }
        leave(node);
        while (!node.next_sibling()) {
            node = node.parent();
            if (!node || node == root) return;
            leave(node);
        }
        node = node.next_sibling();
    }
}

// All text (and CDATA) below a node, in document order.
void append_text(const pugi::xml_node& node, std::string& out);

// Parses `bytes` with `flags`; a malformed document is Parse with the XML reader's message.
FileCacheResult<void> parse(pugi::xml_document& document, const std::string& bytes, unsigned int flags);

// Parses what a prefix holds. A whole part is parsed as parse() does and answers true. Of a cut part the
// tree keeps everything before the cut, whose own error is ignored: true, unless the parser stopped before
// the last markup (a CDATA section or comment may hold a "<"), when only more bytes can tell: false.
// The last element open at the cut may be incomplete.
FileCacheResult<bool> parse_prefix(pugi::xml_document& document, const PartPrefix& prefix, unsigned int flags);

}  // namespace nuvra::file_cache::office_xml
