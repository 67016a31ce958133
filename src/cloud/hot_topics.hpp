#pragma once

// Douyin hot topics and cloud asset deletion are CloudClient operations (hot_topics.cpp); the paths they
// reach are named here for the tools that build their bodies.

#include <string_view>

namespace nuvra::hot_topics {

inline constexpr std::string_view kSearchPath = "/cloud/hot-topics/douyin/search";
inline constexpr std::string_view kVideosPath = "/cloud/hot-topics/douyin/videos";

// 1 or more ASCII letters, digits, "-" and "_".
bool is_asset_id(std::string_view id);

}  // namespace nuvra::hot_topics
