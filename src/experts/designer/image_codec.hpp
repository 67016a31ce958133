#pragma once

// The designer's use of the image codecs (libvips) beyond the snapshot's header reads: format sniffing,
// decoding to 8-bit RGBA, the exact-size three-lobe Lanczos resize, cropping and PNG encoding. Every image is held
// to the decoding limit from its header before it is decoded. Errors are the codec's own texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "experts/designer/localized_edit.hpp"

namespace nuvra::ecommerce_designer::image_codec {

// The MIME type of a PNG, JPEG, GIF or WebP signature at the start of `leading`, or nothing.
std::optional<std::string> sniff_mime(std::string_view leading);
// The MIME type of a known image extension (ASCII case ignored), or nothing.
std::optional<std::string> mime_from_extension(const std::filesystem::path& path);

std::expected<RgbaImage, std::string> decode_rgba_file(const std::filesystem::path& path);
// Decodes `bytes` (format from the content) and resizes them to exactly `width` x `height` with the
// Lanczos filter of three lobes, proportions not kept.
std::expected<RgbaImage, std::string> decode_resized_rgba(std::string_view bytes, std::uint32_t width,
                                                          std::uint32_t height);
// The rectangle of the file's image, in that image's own pixel format, encoded as PNG.
std::expected<std::string, std::string> crop_png(const std::filesystem::path& path, const LocalizedEditRegion& area);
std::expected<std::string, std::string> encode_png(const RgbaImage& image);

}  // namespace nuvra::ecommerce_designer::image_codec
