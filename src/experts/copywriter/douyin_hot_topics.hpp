#pragma once

// The copywriter's Douyin hot-topic tool "nuvra.self_media.douyin_hot_topics": topic candidates for a
// direction stated in plain words, and the videos of one topic, read through the cloud service. Each
// call checks its arguments, sends one request and never repeats it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::douyin_hot_topics {

inline constexpr std::string_view kToolId = "nuvra.self_media.douyin_hot_topics";
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;
inline constexpr std::string_view kSearchProvider = "tikhub_douyin_topic_billboard";
inline constexpr std::string_view kVideosProvider = "tikhub_douyin_video_search";

// The result of both operations.
struct DouyinHotTopicsOutput {
    std::string provider;
    std::optional<std::string> data_date;
    std::vector<nlohmann::json> topics;
    std::optional<bool> cached;
    std::optional<bool> has_more;
    std::optional<nlohmann::json> pagination;

    // {"cached", "dataDate", "hasMore", "pagination", "provider", "topics"}: `dataDate` and `cached` null
    // when absent, `hasMore` and `pagination` left out when absent.
    nlohmann::json to_json() const;
};

ToolDefinition definition();

// Topic candidates: the direction is sent trimmed (refused when blank), the date window must be 1, 24,
// 72 or 168 hours, the page at least 1 and the page size 1 to 20.
CloudResult<DouyinHotTopicsOutput> search(const CloudClient& cloud, const std::string& task_id,
                                          std::string_view direction, std::uint32_t date_window,
                                          std::uint32_t page, std::size_t page_size,
                                          std::vector<nlohmann::json> tags);

// The videos of a topic: the keyword must hold more than white space and is sent as given; the page
// must be at least 1 and the offset not negative.
CloudResult<DouyinHotTopicsOutput> videos(const CloudClient& cloud, const std::string& task_id,
                                          const std::string& keyword, std::int64_t offset, std::uint32_t page,
                                          const std::string& search_id, const std::string& backtrace);

// Either reply as the output record; any value is accepted.
DouyinHotTopicsOutput normalize_search_output(nlohmann::json reply, std::string_view provider);

}  // namespace nuvra::douyin_hot_topics
