#pragma once

// The visual expert's route decision: the one JSON object in which the model answers a visual turn.
// Read from a parsed value, strictly: `route`, `needsVision`, `confidence`, `ready` and `canUseDefaults`
// are required, unknown keys are skipped, and an error anywhere inside (the normalized request, the
// experience draft) fails the whole decision. Written with all 13 keys, absent values as null.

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
#include "experts/visual/normalized_request.hpp"

namespace nuvra::visual_agent {

enum class VisualRoute : std::uint8_t {
    Chat,
    WebSearch,
    ShortVideoCapture,
    VideoReverse,
    OfficeDocument,  // belongs to the document expert; the contract refuses it
    FileDelete,
    DirectImage,
    DescriptionImages,
    DirectVideo,
};

// What the turn does to the conversation's pending visual task.
enum class PendingAction : std::uint8_t { None, Continue, Replace, Cancel };

}  // namespace nuvra::visual_agent

template <>
struct nuvra::json_record::EnumTraits<nuvra::visual_agent::VisualRoute> {
    static constexpr std::array<std::string_view, 9> names{
        "chat",        "web_search",   "short_video_capture", "video_reverse", "office_document",
        "file_delete", "direct_image", "description_images",  "direct_video"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::visual_agent::PendingAction> {
    static constexpr std::array<std::string_view, 4> names{"none", "continue", "replace", "cancel"};
    static constexpr bool object_form = true;
};

namespace nuvra::visual_agent {

// The array form takes 9 to 13 values: `reply` and `question` must be there, as null or text.
struct VisualRouteDecision {
    VisualRoute route = VisualRoute::Chat;
    bool needs_vision = false;  // the answer needs the current or quoted images read
    double confidence = 0;
    bool ready = false;  // false: `question` asks for the one thing still missing
    std::vector<std::string> missing_required;
    bool can_use_defaults = false;
    VisualNormalizedRequest normalized_request;
    std::optional<std::string> reply;
    std::optional<std::string> question;
    std::optional<std::string> search_query;
    std::string router_model;
    PendingAction pending_action = PendingAction::None;
    std::optional<ExperienceDraft> experience_draft;

    bool operator==(const VisualRouteDecision&) const = default;

    static constexpr std::string_view record_name = "VisualRouteDecision";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using D = VisualRouteDecision;
        return std::tuple{field("route", &D::route),
                          field("needsVision", &D::needs_vision),
                          field("confidence", &D::confidence),
                          field("ready", &D::ready),
                          field("missingRequired", &D::missing_required, default_value),
                          field("canUseDefaults", &D::can_use_defaults),
                          field("normalizedRequest", &D::normalized_request, default_value),
                          field("reply", &D::reply),
                          field("question", &D::question),
                          field("searchQuery", &D::search_query, default_value),
                          field("routerModel", &D::router_model, default_value),
                          field("pendingAction", &D::pending_action, default_value),
                          field("experienceDraft", &D::experience_draft, default_value)};
    }
};

// Reads a decision from a parsed value; a failure is the reader's message ("missing field `route`").
std::expected<VisualRouteDecision, std::string> read_decision(const json_record::Json& value);

// Compact JSON text, keys in declared order at every level: the reply to the page.
std::string decision_text(const VisualRouteDecision& decision);
// The same members as a JSON value with sorted keys: the output of the route tool call.
json_record::Json decision_value(const VisualRouteDecision& decision);

}  // namespace nuvra::visual_agent
