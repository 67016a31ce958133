// The stand-in's direct video interface: reference picture uploads below "/api/cloud/assets/upload",
// single-shot video jobs below "/v1/videos" and their MP4 content.

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kUploadPath = "/api/cloud/assets/upload";
constexpr std::string_view kVideosPath = "/v1/videos";
constexpr std::size_t kMaxReferenceBytes = 33'554'432;
constexpr std::size_t kMaxMedia = 9;

// The one-second 64×64 MP4 that the build makes with ffmpeg; every finished job answers it.
const std::string& sample_video() {
    static const std::string bytes = [] {
        std::ifstream in(NUVRA_LOCAL_CLOUD_VIDEO, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }();
    return bytes;
}

}  // namespace

struct Service::VideoState {
    struct Job {
        std::string owner;
        Json record;  // the job object the service answers
    };
    std::map<std::string, std::string> references;  // asset id -> owner
    std::map<std::string, Job> jobs;
    std::map<std::string, std::string> job_keys;  // "owner\nIdempotency-Key" -> job id
    std::uint64_t sequence = 0;

    std::string next_id(std::string_view prefix) { return fmt::format("{}_{:06}", prefix, ++sequence); }
};

bool Service::video_route(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    const bool upload = path == kUploadPath;
    const bool videos = path == kVideosPath || path.starts_with(std::string(kVideosPath) + "/");
    if (!upload && !videos) return false;
    if (!video_) video_ = std::make_shared<VideoState>();
    VideoState& video = *video_;

    // Bearer authentication only: these endpoints bill the account itself.
    auto email = authenticate(request, response);
    if (!email) return true;

    if (upload) {
        if (request.method != "POST") {
            reply_error(response, 405, "METHOD_NOT_ALLOWED", "不支持的请求方法");
            return true;
        }
        if (request.get_param_value("asset_type") != "image") {
            reply_error(response, 422, "INVALID_ASSET_TYPE", "参考素材只支持图片");
            return true;
        }
        if (!request.has_file("file")) {
            reply_error(response, 422, "FILE_REQUIRED", "缺少上传文件");
            return true;
        }
        const httplib::MultipartFormData file = request.get_file_value("file");
        if (file.content.empty() || file.content.size() > kMaxReferenceBytes) {
            reply_error(response, 413, "UPLOAD_SIZE_INVALID", "文件为空或超过 32MB");
            return true;
        }
        const std::string id = video.next_id("vref");
        video.references[id] = *email;
        reply_json(response, 200,
                   {{"asset",
                     {{"asset_id", id},
                      {"mime_type", file.content_type.empty() ? "application/octet-stream" : file.content_type},
                      {"size", file.content.size()}}}});
        return true;
    }

    auto segments = raw_segments(request);
    if (!segments) {
        reply_error(response, 400, "BAD_PATH", "请求路径无效");
        return true;
    }
    // v1 / videos [/ {id} [/ content]]
    const std::vector<std::string> route(segments->begin() + 2, segments->end());

    if (route.empty()) {
        if (request.method != "POST") {
            reply_error(response, 405, "METHOD_NOT_ALLOWED", "不支持的请求方法");
            return true;
        }
        const std::string key = request.get_header_value("Idempotency-Key");
        if (key.empty()) {
            reply_error(response, 400, "IDEMPOTENCY_KEY_REQUIRED", "缺少 Idempotency-Key");
            return true;
        }
        const std::string key_name = *email + "\n" + key;
        if (auto earlier = video.job_keys.find(key_name); earlier != video.job_keys.end()) {
            reply_json(response, 200, {{"id", earlier->second}, {"status", "queued"}});
            return true;
        }
        const Json body = parse_json(request.body);
        if (body.is_discarded() || !body.is_object()) {
            reply_error(response, 400, "BAD_JSON", "请求体必须是 JSON 对象");
            return true;
        }
        if (string_member(body, "prompt").find_first_not_of(" \t\r\n") == std::string::npos) {
            reply_error(response, 422, "INVALID_PROMPT", "视频提示词不能为空");
            return true;
        }
        if (const auto input = body.find("input"); input != body.end()) {
            const auto media = input->is_object() ? input->find("media") : input->end();
            if (media == input->end() || !media->is_array() || media->size() > kMaxMedia) {
                reply_error(response, 422, "INVALID_MEDIA", "参考素材无效");
                return true;
            }
            for (const Json& entry : *media) {
                const std::string asset = entry.is_object() ? string_member(entry, "asset_id") : std::string();
                auto owner = video.references.find(asset);
                if (owner == video.references.end() || owner->second != *email) {
                    reply_error(response, 422, "REFERENCE_NOT_FOUND", "参考素材不存在");
                    return true;
                }
            }
        }
        const std::string id = video.next_id("vjob");
        video.jobs[id] = {*email,
                          {{"id", id},
                           {"status", "queued"},
                           {"progress", 0},
                           {"model", body.value("model", "")},
                           {"task_id", body.value("task_id", "")},
                           {"created_at_ms", now_ms()}}};
        video.job_keys[key_name] = id;
        reply_json(response, 200, {{"id", id}, {"status", "queued"}});
        return true;
    }

    auto job = video.jobs.find(route[0]);
    if (job == video.jobs.end() || job->second.owner != *email || request.method != "GET" || route.size() > 2 ||
        (route.size() == 2 && route[1] != "content")) {
        reply_error(response, 404, "VIDEO_NOT_FOUND", "视频任务不存在");
        return true;
    }
    Json& record = job->second.record;
    const bool finished = record["status"] == "succeeded";
    if (route.size() == 2) {
        if (!finished) {
            reply_error(response, 409, "VIDEO_NOT_READY", "视频尚未生成完成");
            return true;
        }
        response.status = 200;
        response.set_content(sample_video(), "video/mp4");
        return true;
    }
    // Each read answers the job, then moves it one step: queued, running, succeeded.
    reply_json(response, 200, record);
    if (record["status"] == "queued") {
        record["status"] = "running";
        record["progress"] = 50;
    } else if (record["status"] == "running") {
        record["status"] = "succeeded";
        record["provider_status"] = "success";
        record["progress"] = 100;
    }
    return true;
}

}  // namespace nuvra::local_cloud
