#pragma once

// The Dou Store records that the store manager's decision and the browser tool's request share, key for
// key: the confirmed write action (`storeAction` / `douStoreAction`) and the product-selection spec
// (`selectionSpec`). One reader and one writer serve both, so the two shapes change together. Beside them
// the browser request's own records: the industry category and the Xiaohongshu note.
//
// The readers enforce types only: no trimming, no bounds. Unknown keys are skipped, a repeated key is
// refused. Writers emit every key, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json_record.hpp"

namespace nuvra {

// One confirmed write in the Dou Store back office. In JSON one object: the tag `type` ("product_publish",
// "store_coupon" or "product_discount") beside the variant's own keys.
struct DouStoreWriteAction {
    struct ProductPublish {
        std::string title;
        std::string main_image_attachment_name;
        std::vector<std::string> auxiliary_image_attachment_names;  // absent means empty; null is refused

        bool operator==(const ProductPublish&) const = default;

        static constexpr std::string_view record_name = "ProductPublish";
        static constexpr auto record_fields() {
            using json_record::field;
            return std::tuple{field("title", &ProductPublish::title),
                              field("mainImageAttachmentName", &ProductPublish::main_image_attachment_name),
                              field("auxiliaryImageAttachmentNames", &ProductPublish::auxiliary_image_attachment_names,
                                    json_record::default_value)};
        }
    };

    struct StoreCoupon {
        std::string activity_name;
        std::string start_at;
        std::string end_at;
        double threshold_yuan = 0;
        double reduction_yuan = 0;
        std::optional<std::uint64_t> issue_quantity;

        bool operator==(const StoreCoupon&) const = default;

        static constexpr std::string_view record_name = "StoreCoupon";
        static constexpr auto record_fields() {
            using json_record::field;
            return std::tuple{field("activityName", &StoreCoupon::activity_name),
                              field("startAt", &StoreCoupon::start_at),
                              field("endAt", &StoreCoupon::end_at),
                              field("thresholdYuan", &StoreCoupon::threshold_yuan),
                              field("reductionYuan", &StoreCoupon::reduction_yuan),
                              field("issueQuantity", &StoreCoupon::issue_quantity)};
        }
    };

    struct ProductDiscount {
        std::string activity_name;
        std::string start_at;
        std::string end_at;
        std::string product_id;
        double discount_price_yuan = 0;

        bool operator==(const ProductDiscount&) const = default;

        static constexpr std::string_view record_name = "ProductDiscount";
        static constexpr auto record_fields() {
            using json_record::field;
            return std::tuple{field("activityName", &ProductDiscount::activity_name),
                              field("startAt", &ProductDiscount::start_at),
                              field("endAt", &ProductDiscount::end_at),
                              field("productId", &ProductDiscount::product_id),
                              field("discountPriceYuan", &ProductDiscount::discount_price_yuan)};
        }
    };

    std::variant<ProductPublish, StoreCoupon, ProductDiscount> value;

    // "product_publish", "store_coupon" or "product_discount".
    std::string_view type() const;

    bool operator==(const DouStoreWriteAction&) const = default;
};

struct DouStoreSelectionWeights {
    double commission_rate = 0;
    double monthly_sales = 0;
    double positive_rate = 0;
    double shop_score = 0;
    double promoter_count = 0;

    bool operator==(const DouStoreSelectionWeights&) const = default;

    static constexpr std::string_view record_name = "SelectionWeights";
    static constexpr auto record_fields() {
        using json_record::field;
        using W = DouStoreSelectionWeights;
        return std::tuple{field("commissionRate", &W::commission_rate), field("monthlySales", &W::monthly_sales),
                          field("positiveRate", &W::positive_rate), field("shopScore", &W::shop_score),
                          field("promoterCount", &W::promoter_count)};
    }
};

// Which candidate products to keep, how many to return and how to weigh them.
struct DouStoreSelectionSpec {
    std::optional<std::string> category_query;
    std::optional<double> min_price_yuan;
    std::optional<double> max_price_yuan;
    std::optional<double> min_commission_rate;
    std::optional<double> min_monthly_sales;
    std::optional<double> min_positive_rate;
    std::optional<double> min_shop_score;
    std::optional<double> min_promoter_count;
    std::uint64_t result_limit = 0;
    DouStoreSelectionWeights score_weights;

    bool operator==(const DouStoreSelectionSpec&) const = default;

    static constexpr std::string_view record_name = "SelectionSpec";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = DouStoreSelectionSpec;
        return std::tuple{field("categoryQuery", &S::category_query),
                          field("minPriceYuan", &S::min_price_yuan),
                          field("maxPriceYuan", &S::max_price_yuan),
                          field("minCommissionRate", &S::min_commission_rate),
                          field("minMonthlySales", &S::min_monthly_sales),
                          field("minPositiveRate", &S::min_positive_rate),
                          field("minShopScore", &S::min_shop_score),
                          field("minPromoterCount", &S::min_promoter_count),
                          field("resultLimit", &S::result_limit),
                          field("scoreWeights", &S::score_weights)};
    }
};

// The industry category whose market data the shop collects: its id and its path of names from the top.
struct DouStoreIndustryMarketSelection {
    std::string selected_category_id;
    std::vector<std::string> selected_category_path;

    bool operator==(const DouStoreIndustryMarketSelection&) const = default;

    static constexpr std::string_view record_name = "DouStoreIndustryMarketSelection";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = DouStoreIndustryMarketSelection;
        return std::tuple{field("selectedCategoryId", &S::selected_category_id),
                          field("selectedCategoryPath", &S::selected_category_path)};
    }
};

// A Xiaohongshu note's text; its pictures travel as the request's paths.
struct XiaohongshuAction {
    std::string title;
    std::string body;
    std::vector<std::string> topics;  // absent means empty; null is refused

    bool operator==(const XiaohongshuAction&) const = default;

    static constexpr std::string_view record_name = "XiaohongshuAction";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("title", &XiaohongshuAction::title), field("body", &XiaohongshuAction::body),
                          field("topics", &XiaohongshuAction::topics, json_record::default_value)};
    }
};

}  // namespace nuvra

// The tagged action: read from an object whose `type` may stand anywhere among its keys (once); only the
// variant's own keys are matched, every other key (another variant's included) is skipped. Written with
// `type` first, then the variant's keys in declared order.
template <>
struct nuvra::json_record::Codec<nuvra::DouStoreWriteAction> {
    static nuvra::DouStoreWriteAction read(const Reader& reader, const Node& node);
    static OrderedJson write(const nuvra::DouStoreWriteAction& action);
};
