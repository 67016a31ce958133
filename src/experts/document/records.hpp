#pragma once

// The document router's records: the page's route request with its attachment candidates, the model's
// decision with its two enums and page ranges, and the router's error.
//
// Every record is read leniently (unknown keys skipped, a repeated key refused) from an object or from an
// array of its fields in declared order, and written with all its keys in declared order, absent values
// as null. A decision's `pageRanges` also takes a page number or a decimal page text for a one-page range.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "experts/routing/route_error.hpp"

namespace nuvra {

enum class DocumentRoute : std::uint8_t {
    Chat,
    AnalyzeImage,
    Create,
    Read,
    Edit,
    Summarize,
    Extract,
    MergePdf,
    MergeSplitPdf,
    SplitPdf,
    RotatePdf,
    Clarify,
};

enum class DocumentFormat : std::uint8_t { Docx, Xlsx, Pptx, Pdf };

namespace document_agent {

// One range of a PDF split: both ends belong to it, pages count from 1 (neither rule is checked here).
struct PdfPageRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    bool operator==(const PdfPageRange&) const = default;

    static constexpr std::string_view record_name = "PdfPageRange";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("start", &PdfPageRange::start),
                          json_record::field("end", &PdfPageRange::end)};
    }
};

}  // namespace document_agent
}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::DocumentRoute> {
    static constexpr std::array<std::string_view, 12> names{
        "chat",      "analyze_image", "create",          "read",      "edit",       "summarize",
        "extract",   "merge_pdf",     "merge_split_pdf", "split_pdf", "rotate_pdf", "clarify"};
    static constexpr bool identifier_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::DocumentFormat> {
    static constexpr std::array<std::string_view, 4> names{"docx", "xlsx", "pptx", "pdf"};
    static constexpr bool identifier_form = true;
};

// A decision's page ranges: an array whose items are a page number, a decimal page text or a range object.
template <>
struct nuvra::json_record::Codec<std::vector<nuvra::document_agent::PdfPageRange>> {
    static std::vector<nuvra::document_agent::PdfPageRange> read(const Reader& reader, const Node& node);
    static OrderedJson write(const std::vector<nuvra::document_agent::PdfPageRange>& ranges);
};

namespace nuvra {

// One attachment the model may choose as a source.
struct DocumentAttachmentContext {
    std::string name;  // what a decision cites, byte for byte
    std::string kind;  // "file" and "image" carry meaning for the contract
    std::optional<std::string> mime_type;
    std::string scope;  // "current", "quoted", "history" or "library"

    bool operator==(const DocumentAttachmentContext&) const = default;

    static constexpr std::string_view record_name = "DocumentAttachmentContext";
    static constexpr auto record_fields() {
        using json_record::field;
        using A = DocumentAttachmentContext;
        return std::tuple{field("name", &A::name), field("kind", &A::kind), field("mimeType", &A::mime_type),
                          field("scope", &A::scope)};
    }
};

struct DocumentRouteRequest {
    std::string prompt;  // as the page sent it; the router trims it
    std::optional<std::string> memory_context;
    std::vector<json_record::Json> history;  // passed to the model as it is
    std::vector<DocumentAttachmentContext> attachments;

    bool operator==(const DocumentRouteRequest&) const = default;

    static constexpr std::string_view record_name = "DocumentRouteRequest";
    static constexpr auto record_fields() {
        using json_record::default_or_null;
        using json_record::default_value;
        using json_record::field;
        using R = DocumentRouteRequest;
        return std::tuple{field("prompt", &R::prompt), field("memoryContext", &R::memory_context, default_or_null),
                          field("history", &R::history, default_value),
                          field("attachments", &R::attachments, default_value)};
    }
};

struct DocumentRouteDecision {
    DocumentRoute route = DocumentRoute::Chat;
    bool ready = false;
    std::optional<DocumentFormat> format;
    std::vector<std::string> source_attachment_names;  // in the order the action uses them
    std::optional<std::string> document_title;
    bool save_to_desktop = false;
    std::vector<document_agent::PdfPageRange> page_ranges;
    std::optional<std::int32_t> rotation_degrees;
    std::optional<std::string> instructions;
    double confidence = 0;
    std::optional<std::string> reply;
    std::string router_model;

    bool operator==(const DocumentRouteDecision&) const = default;

    static constexpr std::string_view record_name = "DocumentRouteDecision";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using D = DocumentRouteDecision;
        return std::tuple{field("route", &D::route),
                          field("ready", &D::ready),
                          field("format", &D::format),
                          field("sourceAttachmentNames", &D::source_attachment_names, default_value),
                          field("documentTitle", &D::document_title),
                          field("saveToDesktop", &D::save_to_desktop, default_value),
                          field("pageRanges", &D::page_ranges, default_value),
                          field("rotationDegrees", &D::rotation_degrees),
                          field("instructions", &D::instructions),
                          field("confidence", &D::confidence),
                          field("reply", &D::reply),
                          field("routerModel", &D::router_model, default_value)};
    }
};

// The document router's error.
using DocumentAgentError =
    routing::RouteError<"invalid document request: {}", "document router returned invalid output: {}">;

template <class T>
using DocumentResult = std::expected<T, DocumentAgentError>;

namespace document_agent {

// A decision from the JSON text of one object (anything after it refused); the reader's message with
// its line and column otherwise.
std::expected<DocumentRouteDecision, std::string> read_decision(std::string_view json_text);

}  // namespace document_agent
}  // namespace nuvra
