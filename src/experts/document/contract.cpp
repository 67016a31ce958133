#include "experts/document/contract.hpp"

#include <algorithm>
#include <vector>

#include "cloud/cloud_chat_tool.hpp"
#include "experts/document/router.hpp"
#include "experts/routing/router.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::document_agent {

namespace {

using Route = DocumentRoute;
using Check = DocumentResult<void>;

Check refuse(std::string_view message) {
    return std::unexpected(invalid(std::string(message)));
}

// "current" first, "quoted" second, anything else third.
int scope_rank(std::string_view scope) {
    if (scope == "current") return 0;
    if (scope == "quoted") return 1;
    return 2;
}

bool names_a_candidate(std::string_view name, std::span<const DocumentAttachmentContext> attachments) {
    return std::any_of(attachments.begin(), attachments.end(),
                       [&](const DocumentAttachmentContext& a) { return a.name == name; });
}

// The kinds of the chosen sources: for each name, every candidate of that name with its best scope rank.
std::vector<std::string_view> source_kinds(const DocumentRouteDecision& d,
                                           std::span<const DocumentAttachmentContext> attachments) {
    std::vector<std::string_view> kinds;
    for (const std::string& name : d.source_attachment_names) {
        int best = 3;
        for (const DocumentAttachmentContext& a : attachments)
            if (a.name == name) best = std::min(best, scope_rank(a.scope));
        for (const DocumentAttachmentContext& a : attachments)
            if (a.name == name && scope_rank(a.scope) == best) kinds.push_back(a.kind);
    }
    return kinds;
}

bool needs_document_sources(Route route) {
    switch (route) {
        case Route::Read:
        case Route::Edit:
        case Route::Summarize:
        case Route::Extract:
        case Route::MergePdf:
        case Route::MergeSplitPdf:
        case Route::SplitPdf:
        case Route::RotatePdf: return true;
        default: return false;
    }
}

bool all_are(const std::vector<std::string_view>& kinds, std::string_view kind) {
    return std::all_of(kinds.begin(), kinds.end(), [&](std::string_view k) { return k == kind; });
}

Check route_rule(const DocumentRouteDecision& d, const std::vector<std::string_view>& kinds) {
    const std::size_t n = d.source_attachment_names.size();
    const bool pdf = d.format == DocumentFormat::Pdf;
    switch (d.route) {
        case Route::Chat: return {};
        case Route::Clarify:
            if (d.ready) return refuse("clarify route cannot be ready");
            return {};
        case Route::AnalyzeImage:
            if (n < 1 || n > 4 || !all_are(kinds, "image") || d.format || d.save_to_desktop || !d.instructions ||
                !d.page_ranges.empty() || d.rotation_degrees)
                return refuse(
                    "analyze_image requires 1-4 image sources, instructions, null format, no file output or PDF "
                    "parameters");
            return {};
        case Route::Create:
            if (!d.format || !d.document_title || !d.instructions)
                return refuse("create requires format, documentTitle and instructions");
            // An unready answer is how the model explains that a PDF cannot be made directly.
            if (d.ready && pdf) return refuse("creating PDF directly is not supported");
            return {};
        case Route::Read:
        case Route::Summarize:
        case Route::Extract:
            if (n != 1 || !d.format)
                return refuse("read, summarize and extract require exactly one source and format");
            if (d.route == Route::Extract && !d.instructions) return refuse("extract requires instructions");
            return {};
        case Route::Edit:
            if (n != 1 || !d.format || !d.instructions)
                return refuse("edit requires one source, format and instructions");
            if (pdf) return refuse("editing PDF content directly is not supported");
            return {};
        case Route::MergePdf:
            if (n < 2 || !pdf) return refuse("merge_pdf requires at least two PDF sources and pdf format");
            return {};
        case Route::MergeSplitPdf:
            if (n < 2 || !pdf || d.page_ranges.empty())
                return refuse("merge_split_pdf requires at least two PDF sources, pdf format and pageRanges");
            return {};
        case Route::SplitPdf:
            if (n != 1 || !pdf || d.page_ranges.empty())
                return refuse("split_pdf requires one PDF source, pdf format and pageRanges");
            if (std::any_of(d.page_ranges.begin(), d.page_ranges.end(),
                            [](const PdfPageRange& r) { return r.start > r.end; }))
                return refuse("page range start cannot exceed end");
            return {};
        case Route::RotatePdf:
            if (n != 1 || !pdf || !d.rotation_degrees)
                return refuse("rotate_pdf requires one PDF source, pdf format and rotationDegrees");
            return {};
    }
    return {};
}

// The route tool's output schema, checked last so that a refusal still gets the repair call.
Check output_schema_check(const DocumentRouteDecision& d) {
    static const nlohmann::json schema = document_route_definition().output_schema;
    if (auto valid = routing::check_output_schema(schema, json_record::to_value(d)); !valid)
        return refuse(valid.error());
    return {};
}

void normalize(DocumentRouteDecision& d) {
    d.router_model = std::string(kRouterModel);
    d.confidence = std::clamp(d.confidence, 0.0, 1.0);
    for (std::optional<std::string>* text : {&d.document_title, &d.instructions, &d.reply})
        *text = visual_agent::normalized_optional_text(std::move(*text));
}

}  // namespace

DocumentAgentError invalid(std::string message) {
    return DocumentAgentError::invalid_output(std::move(message));
}

std::optional<std::string> response_text(const nlohmann::json& reply) {
    return cloud_reply_text(reply, cloud_chat_tool::kReplyPlaces);
}

DocumentResult<void> validate_decision(const DocumentRouteDecision& d,
                                       std::span<const DocumentAttachmentContext> attachments) {
    if (!d.ready && !d.reply) return refuse("an unready or clarification decision requires reply");
    if (d.ready && d.confidence < kReadyConfidence)
        return refuse("low-confidence decisions must request clarification");
    for (const std::string& name : d.source_attachment_names)
        if (!names_a_candidate(name, attachments))
            return refuse("sourceAttachmentNames must exactly match an available attachment");
    const std::vector<std::string_view> kinds = source_kinds(d, attachments);
    if (needs_document_sources(d.route) && !all_are(kinds, "file"))
        return refuse(
            "document operations require file sources; images require model-selected analyze_image or create");
    return route_rule(d, kinds);
}

DocumentResult<DocumentRouteDecision> decode_decision(std::string_view text,
                                                      std::span<const DocumentAttachmentContext> attachments) {
    auto cut = routing::cut_outer_object(text, "missing JSON object end");
    if (!cut) {
        const bool no_start = text.find('{') == std::string_view::npos;
        return std::unexpected(invalid(no_start ? "missing JSON object" : "missing JSON object end"));
    }
    auto decision = read_decision(*cut);
    if (!decision) return std::unexpected(invalid(std::move(decision.error())));
    normalize(*decision);
    if (auto valid = validate_decision(*decision, attachments); !valid) return std::unexpected(valid.error());
    if (auto fits = output_schema_check(*decision); !fits) return std::unexpected(fits.error());
    return std::move(*decision);
}

}  // namespace nuvra::document_agent
