#include "browser/browser_request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------- errors

BrowserExecutorError::Kind BrowserExecutorError::kind() const {
    if (const Text* text = std::get_if<Text>(&detail_)) return text->kind;
    return Kind::File;
}

std::string BrowserExecutorError::text() const {
    if (const Text* text = std::get_if<Text>(&detail_)) return text->text;
    return std::get<FileToolError>(detail_).display();
}

std::string BrowserExecutorError::display() const {
    switch (kind()) {
        case Kind::InvalidArgument:
            return fmt::format("invalid browser request: {}", json_record::shown_plain(text()));
        case Kind::File:
            return text();
        // The sidecar's own messages may quote what it was given (an address, a selector) whole.
        case Kind::Io:
            return fmt::format("browser executor I/O failed: {}", json_record::shown_plain(text()));
        case Kind::Process:
            return fmt::format("browser executor failed: {}", json_record::shown_plain(text()));
        case Kind::Protocol:
            return fmt::format("browser executor protocol failed: {}", json_record::shown_plain(text()));
    }
    return text();
}

std::string BrowserExecutorError::debug() const {
    static constexpr std::array<std::string_view, 5> kNames{"InvalidArgument", "File", "Io", "Process", "Protocol"};
    return fmt::format("{}({})", kNames[static_cast<std::size_t>(kind())],
                       Json(text()).dump(-1, ' ', false, Json::error_handler_t::replace));
}

namespace browser_request {

namespace {

using Request = BrowserToolRequest;

std::unexpected<BrowserExecutorError> refuse(std::string_view message) {
    return std::unexpected(BrowserExecutorError::invalid_argument(std::string(message)));
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_http_url(const std::optional<std::string>& value) {
    return value && (value->starts_with("http://") || value->starts_with("https://"));
}

// Something remains after trimming Unicode white space, and that rest has at most `max` characters.
bool short_text(std::string_view value, std::size_t max) {
    const std::string_view trimmed = text::trim(value);
    return !trimmed.empty() && text::count_chars(trimmed) <= max;
}

// Non-blank, and the whole untrimmed value has at most `max` characters.
bool note_text(std::string_view value, std::size_t max) {
    return !text::is_blank(value) && text::count_chars(value) <= max;
}

bool in_range(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

bool optional_in_range(const std::optional<double>& value, double low, double high) {
    return !value || in_range(*value, low, high);
}

bool id_char(char c, std::string_view extra) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != extra.npos;
}

bool valid_profile_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    return std::ranges::all_of(id, [](char c) { return id_char(c, "-._"); });
}

constexpr std::string_view kCompassCapability = "dou_store_compass:/shop/chance/category-overview";

bool valid_capability_id(std::string_view id) {
    if (id.size() < 15 || id.size() > 160) return false;
    if (!id.starts_with("dou_store:/ffa/") && id != kCompassCapability) return false;
    return std::ranges::all_of(id, [](char c) { return id_char(c, "-./:_"); });
}

// The generic browser fields but `paths`: url, selector, text, destination, query and fullPage.
bool has_generic_field_but_paths(const Request& r) {
    return r.url || r.selector || r.text || r.destination || r.query || r.full_page;
}

bool has_generic_field(const Request& r) { return has_generic_field_but_paths(r) || r.paths; }

std::string resolved_text(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// The operations that may carry each special field.
struct FieldRule {
    bool (*present)(const Request&);
    std::vector<std::string_view> operations;
    std::string_view message;
};

const std::array<FieldRule, 6>& field_rules() {
    static const std::array<FieldRule, 6> rules{
        FieldRule{[](const Request& r) { return r.capability_id.has_value(); },
                  {"collect_dou_store_capability", "collect_dou_store_selection", "collect_dou_store_industry_market",
                   "execute_dou_store_write_action"},
                  "capabilityId is accepted only by fixed Dou Store capability operations"},
        FieldRule{[](const Request& r) { return r.dou_store_action.has_value(); },
                  {"execute_dou_store_write_action"},
                  "douStoreAction is accepted only by the confirmed Dou Store write operation"},
        FieldRule{[](const Request& r) { return r.xiaohongshu_action.has_value(); },
                  {"prepare_xiaohongshu_note", "publish_xiaohongshu_note", "resume_xiaohongshu_note"},
                  "xiaohongshuAction is accepted only by fixed Xiaohongshu publish operations"},
        FieldRule{[](const Request& r) { return r.limit.has_value(); },
                  {"collect_xiaohongshu_notes"},
                  "limit is accepted only by the fixed Xiaohongshu note collector"},
        FieldRule{[](const Request& r) { return r.selection_spec.has_value(); },
                  {"collect_dou_store_selection"},
                  "selectionSpec is accepted only by the fixed Dou Store selection operation"},
        FieldRule{[](const Request& r) { return r.industry_market_selection.has_value(); },
                  {"collect_dou_store_industry_market"},
                  "industryMarketSelection is accepted only by the fixed Dou Store industry-market operation"},
    };
    return rules;
}

// The operations that take any fields the general steps let through.
constexpr std::array<std::string_view, 8> kUncheckedOperations{
    "read_page", "resume", "health", "close_profile", "collect_dou_store_overview", "collect_dou_store_readonly",
    "open_xiaohongshu_creator", "compose_xiaohongshu_plan"};

BrowserResult<void> check_operation(const Request& r) {
    const std::string_view op = r.operation;
    if (op == "open") {
        if (!is_http_url(r.url)) return refuse("open requires an HTTP(S) URL");
    } else if (op == "click" || op == "type") {
        if (!non_empty(r.selector)) return refuse("operation requires a selector");
    } else if (op == "upload") {
        if (!non_empty(r.selector)) return refuse("operation requires a selector");
        if (!r.paths || r.paths->empty()) return refuse("upload requires paths");
    } else if (op == "download") {
        if (!non_empty(r.selector)) return refuse("operation requires a selector");
        if (!non_empty(r.destination)) return refuse("operation requires a destination");
    } else if (op == "screenshot") {
        if (!non_empty(r.destination)) return refuse("operation requires a destination");
    } else if (op == "search") {
        if (!non_empty(r.query) || !is_http_url(r.url)) return refuse("search requires a query and HTTP(S) provider URL");
    } else if (op == "capture_short_video") {
        if (!non_empty(r.destination)) return refuse("operation requires a destination");
        if (!r.url || !is_short_video_page_url(*r.url))
            return refuse("short video capture requires a Douyin or Xiaohongshu HTTPS page URL");
    } else if (op == "collect_dou_store_capability") {
        if (!r.capability_id || !valid_capability_id(*r.capability_id) || has_generic_field(r))
            return refuse("Dou Store capability collection requires a valid fixed capabilityId");
    } else if (op == "collect_dou_store_selection") {
        return validate_dou_store_selection_request(r);
    } else if (op == "collect_dou_store_industry_market") {
        return validate_dou_store_industry_market_request(r);
    } else if (op == "execute_dou_store_write_action") {
        return validate_dou_store_write_request(r);
    } else if (op == "prepare_xiaohongshu_note" || op == "publish_xiaohongshu_note" || op == "resume_xiaohongshu_note") {
        return validate_xiaohongshu_prepare_request(r);
    } else if (op == "collect_xiaohongshu_notes") {
        return validate_xiaohongshu_collect_request(r);
    } else if (!text::one_of(op, kUncheckedOperations)) {
        return refuse("unsupported browser operation");
    }
    return {};
}

// ---- Dou Store write variants

bool publish_ok(const DouStoreWriteAction::ProductPublish& a, const Request& r) {
    if (r.capability_id != "dou_store:/ffa/g/create") return false;
    if (!r.paths || r.paths->size() != a.auxiliary_image_attachment_names.size() + 1) return false;
    if (!short_text(a.title, 60) || !short_text(a.main_image_attachment_name, 255)) return false;
    if (a.auxiliary_image_attachment_names.size() > 4) return false;
    return std::ranges::all_of(a.auxiliary_image_attachment_names,
                               [](const std::string& name) { return short_text(name, 255); });
}

bool coupon_ok(const DouStoreWriteAction::StoreCoupon& a, const Request& r) {
    if (r.capability_id != "dou_store:/ffa/marketing/coupon/home" || r.paths) return false;
    if (!short_text(a.activity_name, 25) || !short_text(a.start_at, 40) || !short_text(a.end_at, 40)) return false;
    if (!std::isfinite(a.threshold_yuan) || !(a.threshold_yuan > 0)) return false;
    if (!std::isfinite(a.reduction_yuan) || !(a.reduction_yuan > 0) || !(a.reduction_yuan < a.threshold_yuan))
        return false;
    return !a.issue_quantity || (*a.issue_quantity >= 1 && *a.issue_quantity <= 10'000'000);
}

bool discount_ok(const DouStoreWriteAction::ProductDiscount& a, const Request& r) {
    if (r.capability_id != "dou_store:/ffa/marketing/tools/limitsales" || r.paths) return false;
    if (!short_text(a.activity_name, 25) || !short_text(a.start_at, 40) || !short_text(a.end_at, 40)) return false;
    if (a.product_id.empty() || a.product_id.size() > 64 ||
        !std::ranges::all_of(a.product_id, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::isfinite(a.discount_price_yuan) && a.discount_price_yuan > 0;
}

}  // namespace

Json to_json(const BrowserToolRequest& request) { return json_record::to_value(request); }

bool is_short_video_page_url(std::string_view url) {
    auto parsed = http::parse_url(url);
    if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return false;
    const std::string host = text::ascii_lower(parsed->host);
    for (std::string_view domain : kShortVideoDomains) {
        if (host == domain) return true;
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

BrowserResult<void> validate_dou_store_write_request(const BrowserToolRequest& r) {
    if (has_generic_field_but_paths(r))
        return refuse("Dou Store writes reject caller URLs, selectors and generic browser fields");
    if (!r.capability_id) return refuse("Dou Store write requires capabilityId");
    if (!r.dou_store_action) return refuse("Dou Store write requires douStoreAction");
    const auto& action = r.dou_store_action->value;
    if (const auto* publish = std::get_if<DouStoreWriteAction::ProductPublish>(&action)) {
        if (!publish_ok(*publish, r)) return refuse("invalid product publish payload or image binding");
    } else if (const auto* coupon = std::get_if<DouStoreWriteAction::StoreCoupon>(&action)) {
        if (!coupon_ok(*coupon, r)) return refuse("invalid store coupon payload");
    } else if (const auto* discount = std::get_if<DouStoreWriteAction::ProductDiscount>(&action)) {
        if (!discount_ok(*discount, r)) return refuse("invalid product discount payload");
    }
    return {};
}

BrowserResult<void> validate_dou_store_selection_request(const BrowserToolRequest& r) {
    if (r.capability_id != "dou_store:/ffa/distribution-selected/" || has_generic_field(r) || r.dou_store_action)
        return refuse("Dou Store selection requires its fixed capability and rejects generic browser fields");
    if (!r.selection_spec) return refuse("Dou Store selection requires selectionSpec");
    const DouStoreSelectionSpec& s = *r.selection_spec;
    const bool filters_ok =
        (!s.category_query || short_text(*s.category_query, 80)) && optional_in_range(s.min_price_yuan, 0, 1'000'000) &&
        optional_in_range(s.max_price_yuan, 0, 1'000'000) &&
        !(s.min_price_yuan && s.max_price_yuan && *s.min_price_yuan > *s.max_price_yuan) &&
        optional_in_range(s.min_commission_rate, 0, 100) && optional_in_range(s.min_monthly_sales, 0, 1'000'000'000) &&
        optional_in_range(s.min_positive_rate, 0, 100) && optional_in_range(s.min_shop_score, 0, 5) &&
        optional_in_range(s.min_promoter_count, 0, 1'000'000'000) && s.result_limit >= 1 && s.result_limit <= 50;
    if (!filters_ok) return refuse("invalid Dou Store selection filters");
    const DouStoreSelectionWeights& w = s.score_weights;
    const std::array<double, 5> weights{w.commission_rate, w.monthly_sales, w.positive_rate, w.shop_score,
                                        w.promoter_count};
    double sum = 0;
    bool each_ok = true;
    for (double weight : weights) {
        each_ok = each_ok && in_range(weight, 0, 1);
        sum += weight;
    }
    if (!each_ok || !(std::fabs(sum - 1.0) <= 0.000001))
        return refuse("Dou Store selection score weights must be finite, between 0 and 1, and sum to 1");
    return {};
}

BrowserResult<void> validate_dou_store_industry_market_request(const BrowserToolRequest& r) {
    if (r.capability_id != kCompassCapability || has_generic_field(r) || r.dou_store_action || r.selection_spec)
        return refuse("Dou Store industry market requires its fixed capability and rejects generic browser fields");
    if (!r.industry_market_selection) return refuse("Dou Store industry market requires industryMarketSelection");
    const DouStoreIndustryMarketSelection& s = *r.industry_market_selection;
    const bool ok = short_text(s.selected_category_id, 240) && !s.selected_category_path.empty() &&
                    s.selected_category_path.size() <= 6 &&
                    std::ranges::all_of(s.selected_category_path,
                                        [](const std::string& name) { return short_text(name, 120); });
    if (!ok) return refuse("invalid Dou Store industry category selection");
    return {};
}

BrowserResult<void> validate_xiaohongshu_prepare_request(const BrowserToolRequest& r) {
    if (!r.xiaohongshu_action) return refuse("Xiaohongshu prepare requires xiaohongshuAction");
    if (!r.paths) return refuse("Xiaohongshu prepare requires image paths");
    const XiaohongshuAction& a = *r.xiaohongshu_action;
    const bool content_ok = note_text(a.title, 20) && note_text(a.body, 10'000) && a.topics.size() <= 10 &&
                            std::ranges::all_of(a.topics, [](const std::string& t) { return note_text(t, 50); }) &&
                            !r.paths->empty() && r.paths->size() <= 18;
    if (!content_ok) return refuse("invalid Xiaohongshu note payload");
    if (has_generic_field_but_paths(r) || r.capability_id || r.dou_store_action || r.selection_spec ||
        r.industry_market_selection || r.limit)
        return refuse("Xiaohongshu prepare rejects generic browser fields");
    return {};
}

BrowserExecutorError destination_failure(const fs::FsError& error, const Destination& destination) {
    // A folder on the way that has become a link leads out of the root.
    if (error.code == std::errc::too_many_symbolic_link_levels)
        return BrowserExecutorError::file(FileToolError::access_denied(destination.path));
    return BrowserExecutorError::io(os_error_text(error.code));
}

BrowserResult<void> validate_xiaohongshu_collect_request(const BrowserToolRequest& r) {
    const bool ok = r.limit && *r.limit >= 1 && *r.limit <= 100 && !has_generic_field(r) && !r.capability_id &&
                    !r.dou_store_action && !r.selection_spec && !r.industry_market_selection && !r.xiaohongshu_action;
    if (!ok) return refuse("Xiaohongshu note collection accepts only a bounded limit");
    return {};
}

}  // namespace browser_request

BrowserResult<void> validate_browser_request(BrowserToolRequest& request, const FileToolService& files,
                                             std::optional<Destination>* place) {
    using namespace browser_request;
    if (!valid_profile_id(request.profile_id)) return refuse("invalid profile id");

    if (request.paths) {
        for (std::string& entry : *request.paths) {
            auto resolved = files.resolve_existing(entry);
            if (!resolved) return std::unexpected(BrowserExecutorError::file(std::move(resolved.error())));
            entry = resolved_text(*resolved);
        }
    }

    if (request.destination) {
        // Looked at and made below the root it lies in, never by its path.
        auto destination = files.open_destination(*request.destination);
        if (!destination) return std::unexpected(BrowserExecutorError::file(std::move(destination.error())));
        auto exists = destination->exists();
        if (!exists) return std::unexpected(browser_request::destination_failure(exists.error(), *destination));
        if (*exists) return refuse("destination already exists");
        if (auto made = destination->make_folder(); !made)
            return std::unexpected(browser_request::destination_failure(made.error(), *destination));
        request.destination = resolved_text(destination->path);
        if (place) *place = std::move(*destination);
    }

    for (const FieldRule& rule : field_rules()) {
        if (rule.present(request) && !text::one_of(std::string_view(request.operation), rule.operations))
            return refuse(rule.message);
    }
    return check_operation(request);
}

}  // namespace nuvra
