#pragma once

// Media files prepared for the experience upload.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuvra {

inline constexpr std::string_view kExperienceMediaMethod = "pixelate-16-noaudio-v1";

// One media file after pixelation, described for upload.
struct SanitizedExperienceMedia {
    std::filesystem::path path;  // the sanitised file
    std::string kind;            // "image" or "video"
    std::string mime;            // "image/png" or "video/mp4"
    std::string sha256;          // lower-case hex of the file's bytes
    std::string method = std::string(kExperienceMediaMethod);
    std::uint64_t size = 0;  // the file's length when it was described
};

}  // namespace nuvra
