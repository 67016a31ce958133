#include "experts/designer/snapshot.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/vips.hpp"

namespace nuvra::ecommerce_designer {

namespace stdfs = std::filesystem;

std::expected<ImageDimensions, std::string> read_image_dimensions(const stdfs::path& path) {
    auto size = vips::declared_size(path);
    if (!size) return std::unexpected(std::move(size.error()));
    if (auto refused = vips::refusal(*size)) return std::unexpected(std::move(*refused));
    return ImageDimensions{static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height)};
}

DesignerResult<SourceImageSnapshot> snapshot_image(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::file_status status = stdfs::status(path, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    std::uint64_t size = 0;
    if (stdfs::is_regular_file(status)) {
        size = stdfs::file_size(path, ec);
        if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    }
    if (!stdfs::is_regular_file(status) || size == 0 || size > kMaxSourceBytes)
        return std::unexpected(EcommerceDesignerError::invalid_argument(
            fmt::format("source image must be a non-empty file no larger than 100MB: {}", text::path_text(path))));

    auto dimensions = read_image_dimensions(path);
    if (!dimensions) return std::unexpected(image_error(dimensions.error()));
    const auto [width, height] = *dimensions;
    // Sources are read from their header alone here; this limit lies within the program's decoding limit,
    // which holds again wherever their pixels are decoded.
    static_assert(kMaxSourceDimension <= vips::kMaxSide &&
                  std::uint64_t{kMaxSourceDimension} * kMaxSourceDimension <= vips::kMaxPixels);
    if (width < 1 || height < 1 || width > kMaxSourceDimension || height > kMaxSourceDimension)
        return std::unexpected(image_error(fmt::format("unsupported dimensions {}x{}", width, height)));

    auto sha256 = hash_file(path);
    if (!sha256) return std::unexpected(std::move(sha256.error()));
    return SourceImageSnapshot{
        .source_image_key = std::nullopt,
        .path = text::path_text(path),
        .filename = path.has_filename() ? text::path_text(path.filename()) : std::string(),
        .width = width,
        .height = height,
        .size_bytes = size,
        .sha256 = std::move(*sha256),
    };
}

DesignerResult<std::string> hash_file(const stdfs::path& path) {
    auto digest = crypto::sha256_file_hex(path);
    if (!digest) {
        const crypto::CryptoError& error = digest.error();
        return std::unexpected(error.code ? EcommerceDesignerError::io(error.code)
                                          : EcommerceDesignerError::io_text(error.display()));
    }
    return std::move(*digest);
}

double round_points(double value) {
    return std::round(value * 10'000.0) / 10'000.0;
}

DesignerResult<std::string> input_fingerprint(const NormalizedDesignInput& input, std::string_view capability_version,
                                              double points_per_output) {
    const double rounded = round_points(points_per_output);
    json_record::Json fingerprint = json_record::Json::object();
    fingerprint["capabilityVersion"] = std::string(capability_version);
    fingerprint["input"] = json_record::to_value(input);
    fingerprint["pointsPerOutput"] = std::isfinite(rounded) ? json_record::Json(rounded) : json_record::Json(nullptr);
    std::string text;
    try {
        text = json_record::dump(fingerprint);
    } catch (const std::exception& e) {
        return std::unexpected(image_error(e.what()));
    }
    return crypto::sha256_hex(text);
}

std::string owned_preview_id(std::string_view fingerprint, std::string_view expert_id, std::string_view task_id) {
    std::string joined;
    joined.reserve(fingerprint.size() + expert_id.size() + task_id.size());
    joined.append(fingerprint).append(expert_id).append(task_id);
    return std::string(kPreviewIdPrefix) + crypto::sha256_hex(joined).substr(0, 24);
}

DesignerResult<void> verify_source_snapshot(const SourceImageSnapshot& snapshot, const stdfs::path& path) {
    auto fresh = snapshot_image(path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (fresh->sha256 != snapshot.sha256 || fresh->size_bytes != snapshot.size_bytes)
        return std::unexpected(EcommerceDesignerError::source_changed(snapshot.path));
    return {};
}

}  // namespace nuvra::ecommerce_designer
