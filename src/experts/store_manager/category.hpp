#pragma once

// Category resolution: a product concept the user named, mapped by the model onto exactly one of the
// Douyin shop's live categories that the page has just read, or turned into one clarifying question.
// The model chooses; the code holds it to the candidates so that no id or path is ever invented.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "experts/store_manager/errors.hpp"

namespace nuvra {

// One live category of the shop, as the page read it.
struct StoreCategoryCandidate {
    std::string category_id;
    std::vector<std::string> category_path;  // top level first
    std::string category_name;
    bool leaf = false;  // shown to the model, not checked

    bool operator==(const StoreCategoryCandidate&) const = default;

    static constexpr std::string_view record_name = "StoreCategoryCandidate";
    static constexpr auto record_fields() {
        using json_record::field;
        using C = StoreCategoryCandidate;
        return std::tuple{field("categoryId", &C::category_id), field("categoryPath", &C::category_path),
                          field("categoryName", &C::category_name), field("leaf", &C::leaf)};
    }
};

struct StoreCategoryResolutionRequest {
    std::string requested_concept;
    std::vector<StoreCategoryCandidate> candidates;  // in the order the page read them

    static constexpr std::string_view record_name = "StoreCategoryResolutionRequest";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = StoreCategoryResolutionRequest;
        return std::tuple{field("requestedConcept", &R::requested_concept),
                          field("candidates", &R::candidates)};
    }
};

// The model's answer after checking, and the command's reply.
struct StoreCategoryResolution {
    std::string requested_concept;
    std::optional<std::string> selected_category_id;
    std::vector<std::string> selected_category_path;
    double confidence = 0.0;
    bool needs_clarification = false;
    std::optional<std::string> clarification;
    std::string resolver_model;

    bool operator==(const StoreCategoryResolution&) const = default;

    static constexpr std::string_view record_name = "StoreCategoryResolution";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = StoreCategoryResolution;
        return std::tuple{
            field("requestedConcept", &R::requested_concept),
            field("selectedCategoryId", &R::selected_category_id),
            field("selectedCategoryPath", &R::selected_category_path, json_record::default_value),
            field("confidence", &R::confidence),
            field("needsClarification", &R::needs_clarification),
            field("clarification", &R::clarification),
            field("resolverModel", &R::resolver_model, json_record::default_value)};
    }
};

namespace store_manager_agent {

inline constexpr std::size_t kMaxConceptChars = 120;
inline constexpr std::size_t kMaxCandidates = 800;

// The tag pair that frames the live candidates in the model's context.
inline constexpr std::string_view kCategoriesTag = "live-dou-store-categories";

// The second system message: the candidates, written as one compact JSON array, framed as data.
std::string category_candidates_message(const std::vector<StoreCategoryCandidate>& candidates);

// Checks the request, asks the model once (idempotency key "{taskId}:store-category-resolution") and
// holds its answer to the candidates. Blocks for one model call.
StoreManagerResult<StoreCategoryResolution> resolve_store_category(const CloudClient& cloud,
                                                                   StoreCategoryResolutionRequest request,
                                                                   std::string_view task_id);

}  // namespace store_manager_agent
}  // namespace nuvra
