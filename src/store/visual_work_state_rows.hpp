#pragma once

// The visual expert's pending work: at most one state per user, expert and conversation, kept in
// `visual_work_states` so that it survives a restart.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_record.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

namespace visual_work_state_rows {
inline constexpr std::array<std::string_view, 6> kKinds{"clarification",   "image_confirmation",
                                                         "video_confirmation", "image_running",
                                                         "video_running",   "canvas_plan_confirmation"};
}  // namespace visual_work_state_rows

// One pending piece of work. Saving replaces both times with the stored ones; `payload` must be an
// object to be saved, though any JSON value reads. No expiry means the state never expires.
struct VisualWorkState {
    std::string user_id;
    std::string expert_id;
    std::string conversation_id;
    std::string kind;
    std::string task_id;
    std::string anchor_message_id;
    json_record::Json payload;
    std::optional<std::int64_t> expires_at_ms;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(const VisualWorkState&) const = default;

    static constexpr std::string_view record_name = "VisualWorkState";
    static constexpr auto record_fields() {
        using json_record::field;
        using V = VisualWorkState;
        return std::tuple{
            field("userId", &V::user_id),
            field("expertId", &V::expert_id),
            field("conversationId", &V::conversation_id),
            field("kind", &V::kind),
            field("taskId", &V::task_id),
            field("anchorMessageId", &V::anchor_message_id),
            field("payload", &V::payload),
            field("expiresAtMs", &V::expires_at_ms),
            field("createdAtMs", &V::created_at_ms),
            field("updatedAtMs", &V::updated_at_ms),
        };
    }
};

namespace visual_work_state_rows {

// The state of the key, or none; a state whose expiry has come is deleted and reads as none.
StoreResult<std::optional<VisualWorkState>> visual_work_state(const TaskStore& store,
                                                              std::string_view user_id,
                                                              std::string_view expert_id,
                                                              std::string_view conversation_id);
// Creates or replaces the key's state; returns it with the stored creation and update times.
StoreResult<VisualWorkState> save_visual_work_state(const TaskStore& store, VisualWorkState state);
// Deletes the key's state (only while it belongs to `expected_task_id`, when given); true when deleted.
StoreResult<bool> clear_visual_work_state(const TaskStore& store, std::string_view user_id,
                                          std::string_view expert_id, std::string_view conversation_id,
                                          const std::optional<std::string>& expected_task_id);

}  // namespace visual_work_state_rows

}  // namespace nuvra
