#pragma once

// The copywriter's route decision: the one JSON object in which the model answers a routing call.
// Read strictly from an object (unknown keys skipped, repeated keys refused; `route`, `ready`,
// `needsVision` and `confidence` required), its `experienceDraft` included: a draft that does not read
// fails the decision. Written with all 32 keys in declared order, absent values as null.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experience/experience.hpp"

namespace nuvra {

enum class CopywriterRoute : std::uint8_t {
    XiaohongshuGraphicNote,
    XiaohongshuPublish,  // retired: the contract refuses it
    ShortVideoScript,
    LiveScript,
    ScriptReview,
    HotTopics,
    ShortVideoCapture,
    VideoReverse,
    OfficeDocument,
    FileDelete,
    BrowserAutomation,
    ApiRead,
    Chat,
};

enum class CopywriterKnowledgeScope : std::uint8_t { Legal, PlatformRules, Operations, ShortVideoScripts, LiveScripts };

enum class CopywriterOfficeFormat : std::uint8_t { Docx, Xlsx };

}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::CopywriterRoute> {
    static constexpr std::array<std::string_view, 13> names{
        "xiaohongshu_graphic_note", "xiaohongshu_publish", "short_video_script", "live_script",
        "script_review",            "hot_topics",          "short_video_capture", "video_reverse",
        "office_document",          "file_delete",         "browser_automation",  "api_read",
        "chat"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::CopywriterKnowledgeScope> {
    static constexpr std::array<std::string_view, 5> names{"legal", "platform_rules", "operations",
                                                           "short_video_scripts", "live_scripts"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::CopywriterOfficeFormat> {
    static constexpr std::array<std::string_view, 2> names{"docx", "xlsx"};
    static constexpr bool identifier_form = true;
};

namespace nuvra {

// One image the page generates for a short-video script or a Word file. A missing or null value reads as
// an empty text; the contract settles the size and refuses an empty prompt.
struct CopywriterDocumentVisual {
    std::string prompt;
    std::string size;

    bool operator==(const CopywriterDocumentVisual&) const = default;

    static constexpr std::string_view record_name = "CopywriterDocumentVisual";
    static constexpr auto record_fields() {
        using json_record::default_or_null;
        using json_record::field;
        using V = CopywriterDocumentVisual;
        return std::tuple{field("prompt", &V::prompt, default_or_null), field("size", &V::size, default_or_null)};
    }
};

// The fields of the retired automatic publishing. Read strictly (any other key is refused) so that the
// contract can name the route at fault; an accepted decision never carries one.
struct XiaohongshuPublishAction {
    std::string title;
    std::string body;
    std::vector<std::string> topics;
    std::vector<std::string> image_attachment_names;

    bool operator==(const XiaohongshuPublishAction&) const = default;

    static constexpr std::string_view record_name = "XiaohongshuPublishAction";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using A = XiaohongshuPublishAction;
        return std::tuple{field("title", &A::title), field("body", &A::body),
                          field("topics", &A::topics, default_value),
                          field("imageAttachmentNames", &A::image_attachment_names, default_value)};
    }
};

struct CopywriterRouteDecision {
    CopywriterRoute route = CopywriterRoute::Chat;
    bool ready = false;  // false: `reply` asks the user one clarifying question
    bool needs_vision = false;
    std::optional<std::string> platform;
    std::optional<std::string> product;
    std::optional<std::string> audience;
    std::optional<std::uint32_t> duration_seconds;
    std::optional<std::string> live_mode;
    std::vector<CopywriterKnowledgeScope> knowledge_scopes;
    std::optional<std::string> knowledge_query;
    std::optional<std::string> source_attachment_name;
    std::optional<std::string> source_message_id;
    std::optional<std::string> web_search_query;
    std::optional<std::string> video_url;
    std::optional<std::string> source_video_name;
    std::optional<std::string> target_url;
    std::optional<std::string> browser_goal;
    std::optional<XiaohongshuPublishAction> xiaohongshu_action;
    bool requires_confirmation = false;
    std::optional<bool> publish_after_creation;
    std::optional<std::string> api_url;
    std::vector<CopywriterOfficeFormat> office_formats;
    bool save_to_desktop = false;
    std::optional<std::string> document_title;
    std::vector<CopywriterDocumentVisual> document_visuals;
    std::vector<std::string> delete_target_keys;
    bool needs_file_inventory = false;
    bool delete_no_matches = false;
    double confidence = 0;
    std::optional<std::string> reply;
    std::string router_model;
    std::optional<ExperienceDraft> experience_draft;

    bool operator==(const CopywriterRouteDecision&) const = default;

    static constexpr std::string_view record_name = "CopywriterRouteDecision";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using D = CopywriterRouteDecision;
        return std::tuple{field("route", &D::route),
                          field("ready", &D::ready),
                          field("needsVision", &D::needs_vision),
                          field("platform", &D::platform),
                          field("product", &D::product),
                          field("audience", &D::audience),
                          field("durationSeconds", &D::duration_seconds),
                          field("liveMode", &D::live_mode),
                          field("knowledgeScopes", &D::knowledge_scopes, default_value),
                          field("knowledgeQuery", &D::knowledge_query),
                          field("sourceAttachmentName", &D::source_attachment_name),
                          field("sourceMessageId", &D::source_message_id),
                          field("webSearchQuery", &D::web_search_query),
                          field("videoUrl", &D::video_url),
                          field("sourceVideoName", &D::source_video_name),
                          field("targetUrl", &D::target_url),
                          field("browserGoal", &D::browser_goal),
                          field("xiaohongshuAction", &D::xiaohongshu_action),
                          field("requiresConfirmation", &D::requires_confirmation, default_value),
                          field("publishAfterCreation", &D::publish_after_creation),
                          field("apiUrl", &D::api_url),
                          field("officeFormats", &D::office_formats, default_value),
                          field("saveToDesktop", &D::save_to_desktop, default_value),
                          field("documentTitle", &D::document_title),
                          field("documentVisuals", &D::document_visuals, default_value),
                          field("deleteTargetKeys", &D::delete_target_keys, default_value),
                          field("needsFileInventory", &D::needs_file_inventory, default_value),
                          field("deleteNoMatches", &D::delete_no_matches, default_value),
                          field("confidence", &D::confidence),
                          field("reply", &D::reply),
                          field("routerModel", &D::router_model, default_value),
                          field("experienceDraft", &D::experience_draft)};
    }
};

namespace copywriter_agent {

// Reads a decision from the JSON text cut out of a model reply. A failure is the reader's message with
// its position: "missing field `route` at line 1 column 12".
std::expected<CopywriterRouteDecision, std::string> read_decision(std::string_view json_text);

// Compact JSON text, the 32 keys in declared order: the reply to the page.
std::string decision_text(const CopywriterRouteDecision& decision);
// The same members as a JSON value (sorted keys): the output of the route tool call.
nlohmann::json decision_value(const CopywriterRouteDecision& decision);

}  // namespace copywriter_agent
}  // namespace nuvra
