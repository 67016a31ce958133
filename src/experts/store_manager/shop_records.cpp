#include "experts/store_manager/shop_records.hpp"

#include <cmath>

#include "common/text.hpp"

namespace nuvra::store_manager_agent {
namespace {

constexpr std::string_view kInvalidAction = "storeAction contains invalid or incomplete business parameters";
constexpr std::string_view kInvalidSpec = "selectionSpec contains invalid filters or score weights";

constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kAttachmentNameChars = 255;
constexpr std::size_t kMaxAuxiliaryImages = 4;
constexpr std::size_t kActivityNameChars = 25;
constexpr std::size_t kDateTimeChars = 40;
constexpr std::size_t kMaxProductIdDigits = 64;
constexpr std::uint64_t kMaxIssueQuantity = 10'000'000;

constexpr std::size_t kCategoryQueryChars = 80;
constexpr double kMaxPriceYuan = 1'000'000;
constexpr double kMaxRate = 100;
constexpr double kMaxCount = 1'000'000'000;
constexpr double kMaxShopScore = 5;
constexpr std::uint64_t kMaxResultLimit = 50;
constexpr double kWeightSumTolerance = 1e-6;

bool positive_amount(double value) { return std::isfinite(value) && value > 0; }

bool in_range(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

bool optional_in_range(const std::optional<double>& value, double low, double high) {
    return !value || in_range(*value, low, high);
}

bool digits_only(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool activity_window_valid(std::string_view name, std::string_view start_at, std::string_view end_at) {
    return text_within(name, kActivityNameChars) && text_within(start_at, kDateTimeChars) &&
           text_within(end_at, kDateTimeChars);
}

bool action_valid(const DouStoreWriteAction::ProductPublish& publish) {
    if (!text_within(publish.title, kTitleChars) || text::count_chars(publish.title) < 2) return false;
    if (!text_within(publish.main_image_attachment_name, kAttachmentNameChars)) return false;
    if (publish.auxiliary_image_attachment_names.size() > kMaxAuxiliaryImages) return false;
    for (const std::string& name : publish.auxiliary_image_attachment_names) {
        if (!text_within(name, kAttachmentNameChars)) return false;
    }
    return true;
}

bool action_valid(const DouStoreWriteAction::StoreCoupon& coupon) {
    if (!activity_window_valid(coupon.activity_name, coupon.start_at, coupon.end_at)) return false;
    if (!positive_amount(coupon.threshold_yuan) || !(coupon.threshold_yuan > coupon.reduction_yuan)) return false;
    if (!positive_amount(coupon.reduction_yuan)) return false;
    if (coupon.issue_quantity && (*coupon.issue_quantity < 1 || *coupon.issue_quantity > kMaxIssueQuantity))
        return false;
    return true;
}

bool action_valid(const DouStoreWriteAction::ProductDiscount& discount) {
    if (!activity_window_valid(discount.activity_name, discount.start_at, discount.end_at)) return false;
    if (discount.product_id.empty() || discount.product_id.size() > kMaxProductIdDigits ||
        !digits_only(discount.product_id))
        return false;
    return positive_amount(discount.discount_price_yuan);
}

bool spec_valid(const StoreManagerSelectionSpec& spec) {
    if (spec.category_query && !text_within(*spec.category_query, kCategoryQueryChars)) return false;
    if (!optional_in_range(spec.min_price_yuan, 0, kMaxPriceYuan)) return false;
    if (!optional_in_range(spec.max_price_yuan, 0, kMaxPriceYuan)) return false;
    if (spec.min_price_yuan && spec.max_price_yuan && *spec.max_price_yuan < *spec.min_price_yuan) return false;
    if (!optional_in_range(spec.min_commission_rate, 0, kMaxRate)) return false;
    if (!optional_in_range(spec.min_monthly_sales, 0, kMaxCount)) return false;
    if (!optional_in_range(spec.min_positive_rate, 0, kMaxRate)) return false;
    if (!optional_in_range(spec.min_shop_score, 0, kMaxShopScore)) return false;
    if (!optional_in_range(spec.min_promoter_count, 0, kMaxCount)) return false;
    if (spec.result_limit < 1 || spec.result_limit > kMaxResultLimit) return false;
    const auto& w = spec.score_weights;
    double sum = 0;
    for (const double weight : {w.commission_rate, w.monthly_sales, w.positive_rate, w.shop_score, w.promoter_count}) {
        if (!in_range(weight, 0, 1)) return false;
        sum += weight;
    }
    return std::fabs(sum - 1.0) <= kWeightSumTolerance;
}

}  // namespace

bool text_within(std::string_view value, std::size_t max_chars) {
    const std::string_view trimmed = text::trim(value);
    return !trimmed.empty() && text::count_chars(trimmed) <= max_chars;
}

StoreManagerResult<void> validate_store_action(const StoreManagerDouStoreAction& action) {
    const bool valid = std::visit([](const auto& variant) { return action_valid(variant); }, action.value);
    if (!valid) return std::unexpected(StoreManagerAgentError::invalid_output(std::string(kInvalidAction)));
    return {};
}

StoreManagerResult<void> validate_selection_spec(const StoreManagerSelectionSpec& spec) {
    if (!spec_valid(spec)) return std::unexpected(StoreManagerAgentError::invalid_output(std::string(kInvalidSpec)));
    return {};
}

}  // namespace nuvra::store_manager_agent
