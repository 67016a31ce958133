#pragma once

// Slide and document pictures: one image per visual slot of a deck, generated in the cloud, stored as
// "visual-NNNN.png" in the task's picture folder once it decodes, and described by its path, size,
// dimensions and SHA-256. The document expert's and the copywriter's picture commands share it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "ipc/command.hpp"

namespace nuvra {

struct DocumentImageOutput {
    std::string path;
    std::string filename;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::optional<std::string> asset_id;

    static constexpr std::string_view record_name = "DocumentImageOutput";
    static constexpr auto record_fields() {
        using json_record::field;
        using O = DocumentImageOutput;
        return std::tuple{field("path", &O::path),          field("filename", &O::filename),
                          field("width", &O::width),        field("height", &O::height),
                          field("sizeBytes", &O::size_bytes), field("sha256", &O::sha256),
                          field("assetId", &O::asset_id)};
    }
};

namespace document_image_generator {

// What one picture asks for.
struct ImageAsk {
    std::string parent_task_id;
    std::uint64_t visual_index = 0;
    std::uint64_t recovery_attempt = 0;
    std::string prompt;
    std::string size;
};

// `text` with every character other than an ASCII letter, digit or "-" as "_", at most 120 characters.
std::string safe_component(std::string_view text);

// The user's message for a cloud failure.
std::string cloud_error_zh(const CloudClientError& error);

// Checks the ask, generates and downloads the picture, and stores it under workspaces/document/<task>/
// presentation-images once it decodes; an earlier picture of that index stays when this one fails. The
// request lines go to `log_file` (none: not logged). Blocks for the cloud call and the download.
std::expected<DocumentImageOutput, std::string> generate(const CloudClient& cloud,
                                                         const std::filesystem::path& workspaces,
                                                         const ImageAsk& ask,
                                                         const std::optional<std::filesystem::path>& log_file);

// A picture command: the skill's switch, then the generation on the blocking pool with the request log
// in the data root's logs. The picture as JSON, or the message.
ipc::Reply visual_command(const ipc::CommandContext& ctx, std::string_view expert_id, std::string_view skill,
                          std::string_view skill_label, ImageAsk ask);

}  // namespace document_image_generator
}  // namespace nuvra
