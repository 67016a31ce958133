// Douyin hot-topic requests and the deletion of stored cloud assets.

#include "cloud/hot_topics.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace nuvra {

using Json = nlohmann::json;

bool hot_topics::is_asset_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

CloudResult<Json> CloudClient::douyin_hot_topic_search(Json body) const {
    const auto task_id = json_record::string_member(body, "task_id");
    trace_cloud_request("send", hot_topics::kSearchPath, task_id);
    auto outcome = post_authenticated(hot_topics::kSearchPath, body, cloud_bounds::kHotTopics);
    trace_cloud_request("response", hot_topics::kSearchPath, task_id);
    return outcome;
}

CloudResult<Json> CloudClient::douyin_hot_topic_videos(Json body) const {
    const auto task_id = json_record::string_member(body, "task_id");
    trace_cloud_request("send", hot_topics::kVideosPath, task_id);
    auto outcome = post_authenticated(hot_topics::kVideosPath, body, cloud_bounds::kHotTopics);
    if (!outcome && outcome.error().kind() == CloudClientError::Kind::ResponseInterrupted) {
        outcome = std::unexpected(
            CloudClientError::protocol(fmt::format("视频接口响应读取失败：{}", outcome.error().detail())));
    }
    trace_cloud_request("response", hot_topics::kVideosPath, task_id);
    return outcome;
}

CloudResult<Json> CloudClient::delete_asset(std::string_view asset_id) const {
    const std::string_view id = text::trim(asset_id);
    if (!hot_topics::is_asset_id(id)) return std::unexpected(CloudClientError::invalid_argument("invalid cloud asset id"));
    return delete_authenticated(fmt::format("/cloud/assets/{}", id));
}

}  // namespace nuvra
