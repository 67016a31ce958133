#pragma once

// The request of one visual turn as the page sends it, and the small readings of it that the router, the
// decision records and the contract share: history cleaning, the completed tasks a decision may revise,
// and whether a cloud capability is usable.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experts/attachment_context.hpp"

namespace nuvra::visual_agent {

// One file candidate of the turn. Read from an object (unknown keys skipped) or from an array of 4 to 11
// values; `name`, `kind` and `scope` are required, every other member may be missing or null.
struct VisualAttachmentContext {
    std::string name;
    std::string kind;  // "image", "video" or "file"
    std::optional<std::string> mime_type;
    std::string scope;  // "current", "quoted", "history", "desktop", "library" or "cloud"
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> resource_key;  // the candidate's unique key: decisions name files by it
    std::optional<std::string> content_identity;
    std::optional<std::string> duplicate_of_resource_key;  // the same content as that candidate
    std::optional<std::string> message_id;
    std::optional<std::string> task_id;
    std::optional<std::string> message_role;

    bool operator==(const VisualAttachmentContext&) const = default;

    static constexpr std::string_view record_name = "VisualAttachmentContext";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using A = VisualAttachmentContext;
        return std::tuple_cat(experts::attachment_context_fields<A>(),
                              std::tuple{field("contentIdentity", &A::content_identity, default_value),
                                         field("duplicateOfResourceKey", &A::duplicate_of_resource_key, default_value),
                                         field("messageId", &A::message_id, default_value),
                                         field("taskId", &A::task_id, default_value),
                                         field("messageRole", &A::message_role, default_value)});
    }
};

// The page's request (the route command's `request` argument). Read from an object (only `prompt` and
// `executionMode` required, unknown keys skipped) or from an array of 6 to 10 values; written with all
// ten keys, absent values as null.
struct VisualAgentRequest {
    std::string prompt;
    std::vector<json_record::Json> history;
    std::uint64_t source_count = 0;  // current or quoted images the vision model can read this turn
    std::string execution_mode;      // "auto", "confirm" or "answer"
    json_record::Json capabilities;  // null when missing
    std::optional<std::string> memory_context;
    std::optional<json_record::Json> active_visual_context;  // the conversation's completed visual work
    std::optional<json_record::Json> pending_task;           // its unfinished visual task
    std::vector<VisualAttachmentContext> attachments;
    bool file_inventory_complete = false;

    bool operator==(const VisualAgentRequest&) const = default;

    static constexpr std::string_view record_name = "VisualAgentRequest";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using R = VisualAgentRequest;
        return std::tuple{field("prompt", &R::prompt),
                          field("history", &R::history, default_value),
                          field("sourceCount", &R::source_count, default_value),
                          field("executionMode", &R::execution_mode),
                          field("capabilities", &R::capabilities, default_value),
                          field("memoryContext", &R::memory_context),
                          field("activeVisualContext", &R::active_visual_context, default_value),
                          field("pendingTask", &R::pending_task, default_value),
                          field("attachments", &R::attachments, default_value),
                          field("fileInventoryComplete", &R::file_inventory_complete, default_value)};
    }
};

// The completed tasks a decision may revise; they point into the request.
using RevisionContexts = std::vector<std::reference_wrapper<const json_record::Json>>;

// A history entry kept as {"role", "content"}: an object whose `role` is "user" or "assistant" and whose
// `content` is a text with something left after trimming (kept trimmed). Anything else is dropped.
std::optional<json_record::Json> normalize_history_item(json_record::Json item);

// The elements of `activeVisualContext.completedTasks` when that is an array; otherwise the active
// context itself; none without one.
RevisionContexts revision_contexts(const VisualAgentRequest& request);

// Whether `capabilities.capabilities` lists `intent` as usable: the first entry with that intent whose
// `available` is not false and whose version (`capability_version` when that key is there, else
// `capabilityVersion`) is a non-blank text.
bool capability_available(const json_record::Json& capabilities, std::string_view intent);

// The text trimmed of white space; absent when absent or blank.
std::optional<std::string> normalized_optional_text(std::optional<std::string> text);

}  // namespace nuvra::visual_agent
