#pragma once

// Pinning a design to exact files and an exact input: a source image's snapshot (path, dimensions, size,
// SHA-256) and its later re-check, the input fingerprint over the frozen input, its capability version and
// its price, and the preview id derived from that fingerprint.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"

namespace nuvra::ecommerce_designer {

inline constexpr std::uint64_t kMaxSourceBytes = 104'857'600;  // 100 MiB
inline constexpr std::uint32_t kMaxSourceDimension = 16'384;
inline constexpr std::string_view kPreviewIdPrefix = "design-preview-";

struct ImageDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The dimensions from the image's header, its format recognised from the content (not the name); the
// pixels are not decoded. The codec's text on failure.
std::expected<ImageDimensions, std::string> read_image_dimensions(const std::filesystem::path& path);

// Every field but `sourceImageKey`: a regular file of 1 byte to 100 MiB whose image is 1 to 16,384
// pixels each way.
DesignerResult<SourceImageSnapshot> snapshot_image(const std::filesystem::path& path);

// The lower-case hexadecimal SHA-256 of the file's bytes, read in 256 KiB pieces.
DesignerResult<std::string> hash_file(const std::filesystem::path& path);

// Multiplies by 10,000, rounds halves away from zero and divides again.
double round_points(double value);

// The SHA-256 of the compact, key-sorted JSON text of {capabilityVersion, input, pointsPerOutput}, the
// points rounded to four decimals (null when not finite).
DesignerResult<std::string> input_fingerprint(const NormalizedDesignInput& input, std::string_view capability_version,
                                              double points_per_output);

// "design-preview-" and the first 24 hexadecimal digits of the SHA-256 of the three texts run together.
std::string owned_preview_id(std::string_view fingerprint, std::string_view expert_id, std::string_view task_id);

// Succeeds when the file at `path` still has the snapshot's size and SHA-256; otherwise SourceChanged
// naming the snapshot's path, or the failure of a fresh snapshot.
DesignerResult<void> verify_source_snapshot(const SourceImageSnapshot& snapshot, const std::filesystem::path& path);

}  // namespace nuvra::ecommerce_designer
