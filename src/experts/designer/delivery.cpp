#include "experts/designer/delivery.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "store/conversation_store.hpp"
#include "store/task_engine.hpp"
#include "store/task_plan.hpp"

namespace nuvra::ecommerce_designer {

namespace {

constexpr std::string_view kDefaultMimeType = "image/png";

// A conversation the message cannot go to: no such conversation, or its expert deleted.
bool nowhere_to_deliver(const TaskStoreError& error) {
    return error.kind() == TaskStoreError::Kind::NotFound && (error.entity() == "conversation" || error.entity() == "expert");
}

AttachmentRecord picture(const ValidatedDesignOutput& output, std::string id, const std::string& message_id,
                         std::int64_t at_ms, std::int64_t now_ms) {
    AttachmentRecord attachment;
    attachment.id = std::move(id);
    attachment.message_id = message_id;
    attachment.kind = "image";
    attachment.name = output.filename;
    attachment.mime_type = output.mime_type.empty() ? std::string(kDefaultMimeType) : output.mime_type;
    attachment.size_bytes = static_cast<std::int64_t>(output.size_bytes);
    attachment.source_path = output.path;
    attachment.local_path = output.path;
    attachment.sha256 = output.sha256;
    attachment.cache_state = "cached";
    attachment.download_status = "complete";
    attachment.load_policy = "full_on_demand";
    attachment.width = output.width;
    attachment.height = output.height;
    attachment.created_at_ms = at_ms;
    attachment.last_accessed_at_ms = now_ms;
    attachment.checksum_verified_at_ms = now_ms;
    return attachment;
}

}  // namespace

std::string delivery_text(const EcommerceDesignReport& report) {
    std::string text = fmt::format("图片已生成并保存，共 {} 张。", report.outputs.size());
    std::string copies;
    for (const auto& output : report.outputs)
        if (output.desktop_path && !output.desktop_path->empty()) copies += "\n" + *output.desktop_path;
    if (!copies.empty()) text += "\n桌面副本已校验：" + copies;
    return text;
}

MessageRecord delivery_message(std::string_view conversation_id, const EcommerceDesignReport& report, std::int64_t now_ms) {
    MessageRecord message;
    message.id = fmt::format("design-delivery-{}", report.task_id);
    message.conversation_id = std::string(conversation_id);
    message.role = "assistant";
    message.kind = "tool_result";
    message.content = delivery_text(report);
    message.status = "sent";
    message.task_id = report.task_id;
    message.created_at_ms = now_ms;
    // The store gives attachments back oldest first: each is dated a millisecond after the one before it.
    for (std::size_t index = 0; index < report.outputs.size(); ++index)
        message.attachments.push_back(picture(report.outputs[index], fmt::format("{}-{}", message.id, index + 1), message.id,
                                              now_ms + static_cast<std::int64_t>(index), now_ms));
    return message;
}

DesignerResult<std::optional<MessageRecord>> complete_and_deliver(const TaskStore& store, std::string_view task_id,
                                                                  const EcommerceDesignReport& report) {
    const std::string payload = json_record::to_text(report);
    auto plan = task_engine::task_plan(store, task_id);
    if (!plan) return std::unexpected(EcommerceDesignerError::store(std::move(plan.error())));
    // A conversation id no conversation can have takes no message either.
    std::optional<conversation_store::PreparedMessage> prepared;
    if (auto ready = conversation_store::prepare_message(delivery_message(plan->conversation_id, report, clock::now_ms())))
        prepared = std::move(*ready);
    bool delivered = false;
    auto completed = task_engine::transition_task_with(
        store, task_id, TaskStatus::Completed, payload, [&](sqlite::Connection& c) -> StoreResult<void> {
            if (!prepared) return {};
            auto appended = conversation_store::append_prepared_message(c, *prepared);
            if (!appended && nowhere_to_deliver(appended.error())) return {};
            delivered = appended.has_value();
            return appended;
        });
    if (!completed) return std::unexpected(EcommerceDesignerError::store(std::move(completed.error())));
    if (!delivered) return std::optional<MessageRecord>();
    return std::optional(std::move(prepared->record));
}

}  // namespace nuvra::ecommerce_designer
