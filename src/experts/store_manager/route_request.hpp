#pragma once

// The one argument of the store manager's route command: a user message with everything the page
// gathered for routing it (stage, local evidence, recent conversation, recalled memory, candidate files).
//
// Read and written with the strict record reader: an object (unknown keys ignored, a repeated key
// refused) or an array of the values in declared order (a request needs its first three values, an
// attachment its first four); written with all keys in declared order and
// absent values as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experts/attachment_context.hpp"

namespace nuvra {

// The first routing of a user message, or the second routing of a business analysis, which plans the
// knowledge sources once the local business data is at hand.
enum class StoreManagerRouteStage : std::uint8_t { Route, AnalysisResources };
}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::StoreManagerRouteStage> {
    static constexpr std::array<std::string_view, 2> names{"route", "analysis_resources"};
    static constexpr bool object_form = true;
};

namespace nuvra {

// One candidate file of the turn.
struct StoreManagerAttachmentContext {
    std::string name;                         // display name; the model picks names character for character
    std::string kind;                         // "image", "video" or "file" at the access gate
    std::optional<std::string> mime_type;
    std::string scope;                        // "current", "quoted", "history", "desktop", "library", "cloud"
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> resource_key;  // the only value a deletion decision may name

    bool operator==(const StoreManagerAttachmentContext&) const = default;

    static constexpr std::string_view record_name = "StoreManagerAttachmentContext";
    static constexpr auto record_fields() { return experts::attachment_context_fields<StoreManagerAttachmentContext>(); }
};

struct StoreManagerRouteRequest {
    std::string prompt;  // as typed; the router trims it
    StoreManagerRouteStage stage = StoreManagerRouteStage::Route;
    // Stage "route": the local store capability catalog; stage "analysis_resources": the business data.
    std::optional<std::string> local_data_context;
    std::vector<json_record::Json> history;  // entries of any kind; the router keeps user and assistant ones
    std::optional<std::string> memory_context;
    std::vector<StoreManagerAttachmentContext> attachments;
    bool file_inventory_complete = false;  // `attachments` is the complete file inventory

    bool operator==(const StoreManagerRouteRequest&) const = default;

    static constexpr std::string_view record_name = "StoreManagerRouteRequest";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = StoreManagerRouteRequest;
        return std::tuple{field("prompt", &R::prompt),
                          field("stage", &R::stage),
                          field("localDataContext", &R::local_data_context),
                          field("history", &R::history, json_record::default_value),
                          field("memoryContext", &R::memory_context, json_record::default_value),
                          field("attachments", &R::attachments, json_record::default_value),
                          field("fileInventoryComplete", &R::file_inventory_complete, json_record::default_value)};
    }
};
}  // namespace nuvra
