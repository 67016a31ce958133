#pragma once

// The hot-topic routes as the cloud stand-ins of these tests serve them.

#include <string_view>

namespace nuvra::copywriter_test {

inline constexpr std::string_view kSearchPath = "/api/cloud/hot-topics/douyin/search";
inline constexpr std::string_view kVideosPath = "/api/cloud/hot-topics/douyin/videos";

}  // namespace nuvra::copywriter_test
