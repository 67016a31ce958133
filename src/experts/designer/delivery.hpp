#pragma once

// What a completed design delivers into its conversation: the message with its pictures, stored by the
// program in the same write that completes the task. So a design is delivered exactly once, whether the
// page that began it is still there, another page follows it, or no page is open; pages show what was
// stored and never write it themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"
#include "experts/designer/report.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {
class TaskStore;
}  // namespace nuvra

namespace nuvra::ecommerce_designer {

// "图片已生成并保存，共 {} 张。", and the verified desktop copies one per line after a heading when there are any.
std::string delivery_text(const EcommerceDesignReport& report);

// The hidden assistant message of the task that carries its pictures, at `now_ms`: one image attachment
// per output, in output order. Its id and its attachments' ids are the task's own.
MessageRecord delivery_message(std::string_view conversation_id, const EcommerceDesignReport& report, std::int64_t now_ms);

// Completes the design task with the text form of `report` and stores its delivery message into the task's
// conversation in the same write. A conversation that is gone (or an expert deleted) takes no message,
// and the task completes all the same. Answers the message stored, if any.
DesignerResult<std::optional<MessageRecord>> complete_and_deliver(const TaskStore& store, std::string_view task_id,
                                                                  const EcommerceDesignReport& report);

}  // namespace nuvra::ecommerce_designer
