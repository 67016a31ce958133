#include "experts/copywriter/contract.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "experts/copywriter/router.hpp"

namespace nuvra::copywriter_agent {
namespace {

using Route = CopywriterRoute;
using Scope = CopywriterKnowledgeScope;
using Decision = CopywriterRouteDecision;
using Check = CopywriterResult<void>;

constexpr std::array<std::string_view, 5> kScriptPlatforms{"抖音", "快手", "视频号", "小红书", "B站"};
constexpr std::string_view kHotTopicPlatform = "抖音";
constexpr std::array<std::string_view, 3> kImageSizes{"1024x1024", "1536x1024", "1024x1536"};
constexpr std::string_view kPublishingRetired = "小红书自动发布已移除，请使用桌面素材包手动发布";

Check refuse(std::string_view message) { return std::unexpected(invalid(std::string(message))); }

bool is_one_of(Route route, std::initializer_list<Route> routes) {
    return std::find(routes.begin(), routes.end(), route) != routes.end();
}

bool may_cite_conversation(Route r) {
    return is_one_of(r, {Route::XiaohongshuGraphicNote, Route::XiaohongshuPublish, Route::ShortVideoScript,
                         Route::LiveScript, Route::ScriptReview, Route::OfficeDocument});
}

bool may_search_knowledge(Route r) {
    return is_one_of(r, {Route::XiaohongshuGraphicNote, Route::ShortVideoScript, Route::LiveScript,
                         Route::ScriptReview, Route::OfficeDocument});
}

bool may_save_to_desktop(Route r) {
    return is_one_of(r, {Route::XiaohongshuGraphicNote, Route::ShortVideoScript, Route::ShortVideoCapture,
                         Route::OfficeDocument});
}

bool script_platform(const std::optional<std::string>& platform) {
    return platform && text::one_of(*platform, kScriptPlatforms);
}

// The scheme compared byte for byte: "HTTPS://" is refused.
bool http_url(const std::optional<std::string>& url) {
    return url && (url->starts_with("http://") || url->starts_with("https://"));
}

bool valid_visual(const CopywriterDocumentVisual& visual) {
    return !visual.prompt.empty() && text::one_of(visual.size, kImageSizes);
}

Check contract_checks(const Decision& d, bool inventory_complete, const std::vector<CopywriterHistoryContext>& history) {
    const bool ready = d.ready;
    const Route route = d.route;
    const bool script_note = route == Route::XiaohongshuGraphicNote || route == Route::ShortVideoScript;

    if (d.experience_draft.has_value() != (ready && route != Route::Chat))
        return refuse("ready non-chat routes require one experienceDraft object; chat and unready routes require null");
    if (!ready && !d.reply) return refuse("an unready decision requires one clarification reply");
    if (!d.knowledge_scopes.empty() && !d.knowledge_query) return refuse("knowledgeScopes require knowledgeQuery");
    if (d.knowledge_query && d.knowledge_scopes.empty())
        return refuse("knowledgeQuery requires at least one knowledgeScope");
    if (ready && script_note && !script_platform(d.platform))
        return refuse("short_video_script requires one supported platform");
    if (ready && script_note && !d.knowledge_scopes.empty() &&
        d.knowledge_scopes != std::vector<Scope>{Scope::ShortVideoScripts})
        return refuse("short_video_script requires only short_video_scripts knowledge");
    if (ready && route == Route::LiveScript && !script_platform(d.platform))
        return refuse("live_script requires one supported platform");
    if (ready && route == Route::LiveScript && d.knowledge_scopes != std::vector<Scope>{Scope::LiveScripts})
        return refuse("live_script requires only live_scripts knowledge");
    if (d.source_message_id) {
        if (!may_cite_conversation(route)) return refuse("sourceMessageId requires a copywriting or office route");
        const bool matched = std::ranges::any_of(
            history, [&](const CopywriterHistoryContext& entry) { return entry.message_id == *d.source_message_id; });
        if (!matched) return refuse("sourceMessageId must match one recent conversation candidate");
    }
    if (!d.knowledge_scopes.empty() && !may_search_knowledge(route))
        return refuse("knowledge fields require a copywriting or office route");
    if (route != Route::FileDelete &&
        (!d.delete_target_keys.empty() || d.needs_file_inventory || d.delete_no_matches))
        return refuse("delete fields require file_delete");
    if (route == Route::ShortVideoScript && d.document_visuals.size() > kMaxScriptVisuals)
        return refuse("documentVisuals exceeds 7 images");
    if (route != Route::ShortVideoScript && route != Route::OfficeDocument && !d.document_visuals.empty())
        return refuse("documentVisuals require office_document or short_video_script");
    if (!std::ranges::all_of(d.document_visuals, valid_visual))
        return refuse("documentVisuals contain an invalid prompt or size");
    if (ready && route == Route::FileDelete) {
        const int outcomes =
            int(!d.delete_target_keys.empty()) + int(d.needs_file_inventory) + int(d.delete_no_matches);
        if (outcomes != 1) return refuse("file_delete requires exactly one terminal outcome");
        if (d.delete_no_matches && !inventory_complete) return refuse("deleteNoMatches requires complete inventory");
    }
    if (route != Route::OfficeDocument && (!d.office_formats.empty() || d.document_title))
        return refuse("office fields require office_document");
    if (d.save_to_desktop && !may_save_to_desktop(route))
        return refuse("saveToDesktop requires a supported material, office or capture route");
    if (route == Route::XiaohongshuGraphicNote) {
        if (!d.publish_after_creation) return refuse("xiaohongshu_graphic_note requires explicit publishAfterCreation");
        if (*d.publish_after_creation) return refuse(kPublishingRetired);
    } else if (d.publish_after_creation == true) {
        return refuse("publishAfterCreation requires xiaohongshu_graphic_note");
    }
    if (route == Route::XiaohongshuPublish) return refuse(kPublishingRetired);
    if (ready && route == Route::OfficeDocument && (d.office_formats.empty() || !d.document_title))
        return refuse("office_document requires format and title");
    if (ready && route == Route::HotTopics && (!d.web_search_query || d.platform != kHotTopicPlatform))
        return refuse("hot_topics requires platform=抖音 and webSearchQuery");
    if (ready && route == Route::ShortVideoCapture && !d.video_url) return refuse("short_video_capture requires videoUrl");
    if (ready && route == Route::VideoReverse && !d.source_video_name)
        return refuse("video_reverse requires sourceVideoName");
    if (ready && route == Route::BrowserAutomation && (!http_url(d.target_url) || !d.browser_goal))
        return refuse("browser_automation requires HTTP(S) targetUrl and browserGoal");
    if (d.xiaohongshu_action || d.requires_confirmation)
        return refuse("xiaohongshu publishing fields require xiaohongshu_publish");
    if (ready && route == Route::ApiRead && !http_url(d.api_url)) return refuse("api_read requires HTTP(S) apiUrl");
    if (ready && route == Route::LiveScript && !d.live_mode) return refuse("live_script requires liveMode");
    if (ready && d.needs_vision && !d.source_attachment_name)
        return refuse("vision execution requires sourceAttachmentName");
    if (ready && route == Route::Chat && !d.needs_vision && !d.reply)
        return refuse("chat requires reply or vision execution");
    return {};
}

// The route tool's output schema, checked here so that a refusal still gets the router's repair call.
Check output_schema_check(const Decision& d) {
    static const nlohmann::json schema = copywriter_route_definition().output_schema;
    if (auto valid = routing::check_output_schema(schema, decision_value(d)); !valid) return refuse(valid.error());
    return {};
}

}  // namespace

std::string normalize_visual_size(std::string_view size) {
    const std::string trimmed(text::trim(size));
    const std::string folded = text::ascii_lower(trimmed);
    if (folded.empty() || text::one_of(folded, std::array<std::string_view, 4>{"9:16", "9/16", "portrait", "vertical"}))
        return "1024x1536";
    if (text::one_of(folded, std::array<std::string_view, 2>{"1:1", "square"})) return "1024x1024";
    if (text::one_of(folded, std::array<std::string_view, 3>{"16:9", "16/9", "landscape"})) return "1536x1024";
    return trimmed;
}

void normalize(CopywriterRouteDecision& d) {
    d.router_model = std::string(kRouterModel);
    d.confidence = std::clamp(d.confidence, 0.0, 1.0);
    for (auto* text : {&d.platform, &d.product, &d.audience, &d.live_mode, &d.knowledge_query,
                       &d.source_attachment_name, &d.source_message_id, &d.web_search_query, &d.video_url,
                       &d.source_video_name, &d.target_url, &d.browser_goal, &d.api_url, &d.document_title, &d.reply})
        *text = clean(*text);
    for (CopywriterDocumentVisual& visual : d.document_visuals) {
        visual.size = normalize_visual_size(visual.size);
        visual.prompt = std::string(text::trim(visual.prompt));
    }
}

CopywriterResult<CopywriterRouteDecision> decode_decision(std::string_view text, bool file_inventory_complete,
                                                          const std::vector<CopywriterHistoryContext>& history) {
    auto json_text = routing::cut_outer_object(text);
    if (!json_text) return std::unexpected(invalid(std::move(json_text.error())));
    auto decision = read_decision(*json_text);
    if (!decision) return std::unexpected(invalid(std::move(decision.error())));
    normalize(*decision);
    if (auto ok = contract_checks(*decision, file_inventory_complete, history); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = output_schema_check(*decision); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*decision);
}

}  // namespace nuvra::copywriter_agent
