#pragma once

// The image side of the data tools: the four formats they read and write, each through its own libvips
// loader or saver (the generic loader would also open SVG, PDF and other formats). Sources are held to
// the program's decoding limit (common/vips) from their header, before any pixel is decoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/vips.hpp"
#include "files/data_tools.hpp"

typedef struct _VipsImage VipsImage;

namespace nuvra::data_tools {

// A picture the data tools cannot take, as an Image error with the text.
DataToolError image_error(std::string message);

}  // namespace nuvra::data_tools

namespace nuvra::data_tools::images {

enum class Format : std::uint8_t { Png, Jpeg, Gif, Webp };

// "png", "jpeg", "gif" or "webp".
std::string_view name(Format format);
// The format an extension names ("png", "jpg", "jpeg", "gif", "webp" in any letter case), if any.
std::optional<Format> from_extension(const std::filesystem::path& path);
// The format the leading bytes of a file show, if any.
std::optional<Format> from_leading_bytes(std::string_view bytes);

// A lazily decoding image of `path` opened by the loader of `format`, refused with Image when its header
// exceeds the decoding limit. Truncated data fails when the pixels are read. Sequential access reads each
// pixel once, in order; random access lets any part be read again, and sets the decoded picture aside for it
// (in memory, or on disk above libvips' threshold).
DataToolResult<vips::Ref<VipsImage>> open(const std::filesystem::path& path, Format format,
                                          VipsAccess access = VIPS_ACCESS_RANDOM);

// The name of the image's pixel layout ("L8", "Rgba16", "Rgb32F", ...), if it has one of the ten.
std::optional<std::string> colour_name(VipsImage* image);

}  // namespace nuvra::data_tools::images
