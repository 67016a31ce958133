#pragma once

// The paid work of a design: upload the sources, ask the cloud image service for every image in one
// request (one per source for a multi-image edit), store and validate the images, write the report and the
// desktop copies, and complete the task. Progress goes to the task's five steps, its percentage and its
// checkpoint, so a later run or recovery resumes where this one stopped and sends the same
// idempotency key again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"
#include "experts/designer/report.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {
class CanvasConnector;
class CloudClient;
class FileToolService;
class TaskStore;
}  // namespace nuvra

namespace nuvra::ecommerce_designer {

// The services, session and desktop directory a run, its batch and recovery work with.
struct DesignServices {
    const FileToolService& files;
    const CloudClient& cloud;
    const CanvasConnector& canvas;
    const TaskStore& store;
    std::string token;
    std::optional<std::filesystem::path> desktop;  // nothing when the platform cannot name it
    // Told of the message a completed design delivered into its conversation, once it is stored.
    std::function<void(const MessageRecord&)> delivered = {};
};

// "图片生成", "商品主图", "商品详情图" or "商品图片编辑".
std::string_view intent_label(DesignIntent intent);
// "海报" for the poster skill, otherwise the intent's label.
std::string output_filename_prefix(const NormalizedDesignInput& input);
// "{task}-{step}".
std::string step_id(std::string_view task_id, std::string_view step);
// The number of images of a run: the shots, else the count, else 1.
std::uint32_t output_count(const NormalizedDesignInput& input);

// Runs or resumes the batch of the preview's design task. Records no failure: the caller does.
DesignerResult<EcommerceDesignReport> execute_direct_image_batch(const EcommerceDesignPreview& preview,
                                                                 const DesignServices& services);

}  // namespace nuvra::ecommerce_designer
