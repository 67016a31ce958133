#pragma once

// The one argument of the copywriter's route command: a user message with the recent conversation and
// the candidate files the page gathered for routing it.
//
// Read with the strict record reader: an object (unknown keys skipped, a repeated key refused) or an
// array of the values in declared order; written with all keys in declared order and absent values as
// null. The records hold no limits: the route tool's input schema bounds them at the access gate.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"

namespace nuvra {

// One recent-conversation candidate that a decision may continue through its `sourceMessageId`.
struct CopywriterHistoryContext {
    std::string message_id;
    std::string role;  // "user" or "assistant" at the access gate
    std::string content;

    bool operator==(const CopywriterHistoryContext&) const = default;

    static constexpr std::string_view record_name = "CopywriterHistoryContext";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = CopywriterHistoryContext;
        return std::tuple{field("messageId", &R::message_id), field("role", &R::role),
                          field("content", &R::content)};
    }
};

// One candidate file of the turn.
struct CopywriterAttachmentContext {
    std::string name;  // display name; the model picks names character for character
    std::string kind;  // "image", "video" or "file" at the access gate
    std::optional<std::string> mime_type;
    std::string scope;  // "current", "quoted", "history", "desktop", "library", "cloud"
    std::optional<std::string> resource_key;

    bool operator==(const CopywriterAttachmentContext&) const = default;

    static constexpr std::string_view record_name = "CopywriterAttachmentContext";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = CopywriterAttachmentContext;
        return std::tuple{field("name", &R::name), field("kind", &R::kind), field("mimeType", &R::mime_type),
                          field("scope", &R::scope), field("resourceKey", &R::resource_key)};
    }
};

struct CopywriterRouteRequest {
    std::string prompt;  // as typed; the router trims it
    std::optional<std::string> memory_context;
    std::vector<CopywriterHistoryContext> history;
    std::vector<CopywriterAttachmentContext> attachments;
    bool file_inventory_complete = false;  // `attachments` is the complete file inventory

    bool operator==(const CopywriterRouteRequest&) const = default;

    static constexpr std::string_view record_name = "CopywriterRouteRequest";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using R = CopywriterRouteRequest;
        return std::tuple{field("prompt", &R::prompt),
                          field("memoryContext", &R::memory_context, default_value),
                          field("history", &R::history, default_value),
                          field("attachments", &R::attachments, default_value),
                          field("fileInventoryComplete", &R::file_inventory_complete, default_value)};
    }
};

}  // namespace nuvra
