#include "experts/document/records.hpp"

#include <limits>

#include "common/text.hpp"

namespace nuvra {

namespace document_agent {

std::expected<DocumentRouteDecision, std::string> read_decision(std::string_view json_text) {
    return json_record::object_from_text<DocumentRouteDecision>(json_text);
}

}  // namespace document_agent
}  // namespace nuvra

namespace nuvra::json_record {

namespace {

using document_agent::PdfPageRange;

// A page text as an unsigned 32-bit decimal: an optional "+", then digits only.
std::uint32_t page_from_text(const Reader& reader, const Node& node) {
    std::string_view digits = node.text();
    if (digits.empty()) reader.fail("cannot parse integer from empty string", node.end);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) reader.fail("invalid digit found in string", node.end);
    std::uint64_t page = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') reader.fail("invalid digit found in string", node.end);
        page = page * 10 + static_cast<std::uint64_t>(c - '0');
        if (page > std::numeric_limits<std::uint32_t>::max())
            reader.fail("number too large to fit in target type", node.end);
    }
    return static_cast<std::uint32_t>(page);
}

PdfPageRange range_from(const Reader& reader, const Node& item) {
    switch (item.kind) {
        case Node::Kind::UInt:
            if (item.uint_value > std::numeric_limits<std::uint32_t>::max())
                reader.fail("invalid PDF page number", item.end);
            return {static_cast<std::uint32_t>(item.uint_value), static_cast<std::uint32_t>(item.uint_value)};
        case Node::Kind::Int:
        case Node::Kind::Float: reader.fail("invalid PDF page number", item.end);
        case Node::Kind::String: {
            const std::uint32_t page = page_from_text(reader, item);
            return {page, page};
        }
        case Node::Kind::Object: return Codec<PdfPageRange>::read(reader, item);
        case Node::Kind::Null:
        case Node::Kind::Bool:
        case Node::Kind::Array: break;
    }
    reader.fail(text::fill("invalid PDF page range value: {}", dump(node_to_json(item))), item.end);
}

}  // namespace

std::vector<PdfPageRange> Codec<std::vector<PdfPageRange>>::read(const Reader& reader, const Node& node) {
    if (node.kind != Node::Kind::Array) reader.invalid_type(node, "a sequence");
    std::vector<PdfPageRange> ranges;
    ranges.reserve(node.items.size());
    for (const Node& item : node.items) ranges.push_back(range_from(reader, item));
    return ranges;
}

OrderedJson Codec<std::vector<PdfPageRange>>::write(const std::vector<PdfPageRange>& ranges) {
    OrderedJson out = OrderedJson::array();
    for (const PdfPageRange& range : ranges) out.push_back(Codec<PdfPageRange>::write(range));
    return out;
}

}  // namespace nuvra::json_record
