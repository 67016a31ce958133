#include "experts/copywriter/douyin_hot_topics.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/text.hpp"

namespace nuvra::douyin_hot_topics {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::uint32_t, 4> kDateWindows{1, 24, 72, 168};
constexpr std::size_t kMaxPageSize = 20;

constexpr std::string_view kBlankDirection = "热点方向不能为空。";
constexpr std::string_view kBadDateWindow = "时间窗口必须是 1、24、72 或 168 小时。";
constexpr std::string_view kBadPaging = "分页参数无效。";
constexpr std::string_view kBadVideoPaging = "视频搜索分页参数无效。";

CloudClientError refused(std::string_view message) { return CloudClientError::invalid_argument(std::string(message)); }

// The member `key` when `value` is an object that has it, null included.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The first of `keys` that `payload` has.
template <std::size_t N>
const Json* first_member(const Json& payload, const std::array<std::string_view, N>& keys) {
    for (std::string_view key : keys)
        if (const Json* found = member(payload, key)) return found;
    return nullptr;
}

std::optional<bool> has_more_flag(const std::optional<Json>& pagination) {
    if (!pagination) return std::nullopt;
    const Json* flag = member(*pagination, "has_more");
    if (!flag) return std::nullopt;
    if (flag->is_boolean()) return flag->get<bool>();
    if (flag->is_number_unsigned()) {
        const auto value = flag->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return value != 0;
    }
    if (flag->is_number_integer()) return flag->get<std::int64_t>() != 0;
    return std::nullopt;
}

Json object_schema(Json required, Json properties) {
    return Json{{"type", "object"},
                {"additionalProperties", false},
                {"required", std::move(required)},
                {"properties", std::move(properties)}};
}

}  // namespace

Json DouyinHotTopicsOutput::to_json() const {
    Json out{{"provider", provider},
             {"dataDate", data_date ? Json(*data_date) : Json(nullptr)},
             {"topics", topics},
             {"cached", cached ? Json(*cached) : Json(nullptr)}};
    if (has_more) out["hasMore"] = *has_more;
    if (pagination) out["pagination"] = *pagination;
    return out;
}

ToolDefinition definition() {
    ToolDefinition definition =
        tool_registry::builtin_definition(kToolId, "抖音创作热门话题", "nuvra-self-media-hot-topics",
                                          "通过Nuvra网站按语义方向读取抖音真实话题候选", {"cloud.nuvra"});

    const Json id_text{{"type", "string"}, {"minLength", 1}};
    const Json search_form = object_schema(
        {"taskId", "direction"},
        {{"taskId", id_text},
         {"direction", id_text},
         {"dateWindow", {{"enum", kDateWindows}}},
         {"page", {{"type", "integer"}, {"minimum", 1}}},
         {"pageSize", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxPageSize}}},
         {"tags", {{"type", "array"}}}});
    const Json video_form = object_schema({"taskId", "keyword", "offset", "page", "searchId", "backtrace"},
                                          {{"taskId", id_text},
                                           {"keyword", id_text},
                                           {"offset", {{"type", "integer"}, {"minimum", 0}}},
                                           {"page", {{"type", "integer"}, {"minimum", 1}}},
                                           {"searchId", {{"type", "string"}}},
                                           {"backtrace", {{"type", "string"}}}});
    definition.input_schema = Json{{"oneOf", {search_form, video_form}}};
    definition.output_schema = object_schema(
        {"provider", "topics"}, {{"provider", {{"type", "string"}}},
                                 {"dataDate", {{"type", {"string", "null"}}}},
                                 {"topics", {{"type", "array"}}},
                                 {"cached", {{"type", {"boolean", "null"}}}},
                                 {"hasMore", {{"type", {"boolean", "null"}}}},
                                 {"pagination", {{"type", {"object", "null"}}}}});

    definition.execution.timeout_ms = 120'000;
    definition.execution.retry = ToolRetryPolicy{2, 350, 350, 1.0, {ToolErrorCode::DependencyUnavailable}};
    definition.execution.max_concurrency = 20;
    definition.execution.cancellable = true;
    definition.execution.idempotency = 3;
    definition.destructive = false;
    definition.risk_level = 0;
    definition.side_effect_level = 3;
    return definition;
}

CloudResult<DouyinHotTopicsOutput> search(const CloudClient& cloud, const std::string& task_id,
                                          std::string_view direction, std::uint32_t date_window,
                                          std::uint32_t page, std::size_t page_size, std::vector<Json> tags) {
    const std::string_view trimmed = text::trim(direction);
    if (trimmed.empty()) return std::unexpected(refused(kBlankDirection));
    if (std::ranges::find(kDateWindows, date_window) == kDateWindows.end()) return std::unexpected(refused(kBadDateWindow));
    if (page == 0 || page_size < 1 || page_size > kMaxPageSize) return std::unexpected(refused(kBadPaging));

    Json body{{"task_id", task_id},   {"direction", trimmed},   {"date_window", date_window},
              {"page", page},         {"page_size", page_size}, {"tags", Json(std::move(tags))}};
    auto reply = cloud.douyin_hot_topic_search(std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return normalize_search_output(std::move(*reply), kSearchProvider);
}

CloudResult<DouyinHotTopicsOutput> videos(const CloudClient& cloud, const std::string& task_id,
                                          const std::string& keyword, std::int64_t offset, std::uint32_t page,
                                          const std::string& search_id, const std::string& backtrace) {
    if (text::is_blank(keyword) || page == 0 || offset < 0) return std::unexpected(refused(kBadVideoPaging));

    Json body{{"task_id", task_id}, {"keyword", keyword},     {"offset", offset},
              {"page", page},       {"search_id", search_id}, {"backtrace", backtrace}};
    auto reply = cloud.douyin_hot_topic_videos(std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return normalize_search_output(std::move(*reply), kVideosProvider);
}

DouyinHotTopicsOutput normalize_search_output(Json reply, std::string_view provider) {
    static constexpr std::array<std::string_view, 4> kTopicKeys{"topics", "items", "topic_list", "videos"};
    static constexpr std::array<std::string_view, 7> kPaginationKeys{"offset",    "page",     "search_id", "searchId",
                                                                     "backtrace", "has_more", "hasMore"};
    static constexpr std::array<std::string_view, 3> kDataDateKeys{"data_time", "data_date", "dataDate"};

    Json payload;
    if (Json* data = reply.is_object() && reply.contains("data") ? &reply["data"] : nullptr)
        payload = std::move(*data);
    else
        payload = std::move(reply);

    DouyinHotTopicsOutput output;
    output.provider = std::string(provider);

    if (const Json* topics = first_member(payload, kTopicKeys); topics && topics->is_array())
        output.topics = topics->get<std::vector<Json>>();

    if (const Json* pagination = member(payload, "pagination")) {
        output.pagination = *pagination;
    } else {
        Json built = Json::object();
        for (std::string_view key : kPaginationKeys)
            if (const Json* value = member(payload, key)) built[std::string(key)] = *value;
        if (!built.empty()) output.pagination = std::move(built);
    }
    output.has_more = has_more_flag(output.pagination);

    if (const Json* date = first_member(payload, kDataDateKeys); date && date->is_string())
        output.data_date = date->get<std::string>();
    if (const Json* cached = member(payload, "cached"); cached && cached->is_boolean())
        output.cached = cached->get<bool>();
    return output;
}

}  // namespace nuvra::douyin_hot_topics
