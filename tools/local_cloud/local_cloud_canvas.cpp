// The stand-in's canvas interface: the capability document, input uploads, jobs, the canvas assistant
// and the result files, with byte ranges.

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <httplib.h>

#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kCanvasPrefix = "/api/v1/canvas/";
constexpr std::string_view kPublicFilesPrefix = "/files/assistant/";
constexpr std::string_view kCapabilityVersion = "2026-06-01";
constexpr std::size_t kMaxUploadBytes = 104'857'600;

// A job's or a run's status read moves it one step: queued, running, succeeded.
void advance_on_poll(Json& record) {
    const std::string status = record["status"].get<std::string>();
    if (status == "queued") {
        record["status"] = "running";
        record["progress"] = 50;
    } else if (status == "running") {
        record["status"] = "succeeded";
        record["progress"] = 100;
    }
}

struct Capability {
    std::string_view intent;
    std::string_view name;
    double points_from;
};
constexpr std::array<Capability, 7> kCapabilities{{
    {"image_generate", "商品图生成", 4},
    {"main_image", "商品主图", 6},
    {"detail_images", "商品详情图", 8},
    {"image_edit", "图片编辑", 3},
    {"video_reverse", "视频拆解", 10},
    {"xiaohongshu_copy", "小红书文案", 2},
    {"video_generate", "视频生成", 30},
}};

const Json& capability_document() {
    static const Json document = [] {
        Json items = Json::array();
        for (const Capability& item : kCapabilities)
            items.push_back({{"intent", item.intent},
                             {"name", item.name},
                             {"capability_version", kCapabilityVersion},
                             {"schema_version", "1.0"},
                             {"available", true},
                             {"points_from", item.points_from}});
        return Json{{"version", kCapabilityVersion}, {"capabilities", items}};
    }();
    return document;
}

std::string document_etag() {
    static const std::string etag = "\"cap-" + sha256_hex(capability_document().dump()).substr(0, 16) + "\"";
    return etag;
}

bool has_capability(std::string_view intent) {
    return std::any_of(kCapabilities.begin(), kCapabilities.end(),
                       [&](const Capability& item) { return item.intent == intent; });
}

std::string origin_of(const httplib::Request& request) { return "https://" + request.get_header_value("Host"); }

// Serves `bytes` honouring a single "bytes=N-" or "bytes=N-M" range: 206 with Content-Range, 416 past the
// end. The library cuts the body to the range it parsed.
void reply_file(const httplib::Request& request, httplib::Response& response, const std::string& bytes) {
    if (request.ranges.size() == 1) {
        const auto [first, last] = request.ranges.front();
        if (first >= 0 && static_cast<std::size_t>(first) >= bytes.size()) {
            response.status = 416;
            response.set_header("Content-Range", fmt::format("bytes */{}", bytes.size()));
            return;
        }
        (void)last;
    }
    response.set_content(bytes, "image/png");
}

// The findings of a video reverse analysis, in the keys the page reads.
Json video_reverse_result(std::string_view job_id) {
    return {{"video_status", "succeeded"},
            {"video_summary", "【本地云端替身】竖屏商品短视频：开场特写，中段演示使用，结尾给出购买引导。"},
            {"audio_status", "succeeded"},
            {"audio_transcript", "这款保温杯一整天都能保温，出门带上它就够了。"},
            {"audio_script", "开场：一句话点出保温卖点；中段：演示倒水和密封；结尾：引导下单。"},
            {"audio_summary", "口播围绕保温时长和便携两个卖点。"},
            {"analysis", fmt::format("本地云端替身为任务 {} 给出的固定拆解结果。", job_id)},
            {"character_prompt", "年轻上班族，手持保温杯，自然光"},
            {"scene_prompt", "明亮的办公桌面，浅色背景"},
            {"grok_prompt", "a young office worker pours hot tea from a steel tumbler, bright desk, 9:16"},
            {"shot_breakdown",
             Json::array({{{"time_range", "0-2s"}, {"shot", "杯身特写"}},
                          {{"time_range", "2-6s"}, {"action", "倒水并拧紧杯盖"}},
                          {{"time_range", "6-8s"}, {"prompt", "手持杯子走出门口"}}})}};
}

}  // namespace

struct Service::CanvasState {
    struct Upload {
        std::string owner;
        Json record;
    };
    struct Job {
        std::string owner;
        Json record;  // the job object the service answers
        std::map<std::string, Json> action_replies;  // by Idempotency-Key
    };
    struct Run {
        std::string owner;
        Json record;
        std::array<std::string, 2> files;
    };
    std::map<std::string, Upload> uploads;
    std::map<std::string, Job> jobs;
    std::map<std::string, std::string> job_keys;       // "owner\nIdempotency-Key" -> job id
    std::map<std::string, Json> plans;                 // plan token -> plan (with its owner)
    std::map<std::string, std::string> plan_keys;      // "owner\nIdempotency-Key" -> plan token
    std::map<std::string, Run> runs;
    std::uint64_t sequence = 0;

    std::string next_id(std::string_view prefix) { return fmt::format("{}_{:06}", prefix, ++sequence); }
};

Service::Service(std::filesystem::path state_dir)
    : state_dir_(std::move(state_dir)), canvas_(std::make_unique<CanvasState>()) {}

Service::~Service() = default;

bool Service::canvas_route(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    const bool api = path.starts_with(kCanvasPrefix);
    const bool public_file = request.method == "GET" && path.starts_with(kPublicFilesPrefix);
    if (!api && !public_file) return false;
    CanvasState& canvas = *canvas_;

    auto segments = raw_segments(request);
    if (!segments) {
        reply_error(response, 400, "BAD_PATH", "请求路径无效");
        return true;
    }

    if (public_file) {
        // files / assistant / {run} / 2.png: a link that needs no sign-in, like a storage link.
        auto run = segments->size() == 4 ? canvas.runs.find((*segments)[2]) : canvas.runs.end();
        if (run == canvas.runs.end() || (*segments)[3] != "2.png" || run->second.record["status"] != "succeeded") {
            reply_error(response, 404, "FILE_NOT_FOUND", "文件不存在");
            return true;
        }
        reply_file(request, response, run->second.files[1]);
        return true;
    }

    auto email = authenticate(request, response);
    if (!email) return true;
    if (!billing_team(*email, request, response)) return true;

    // api / v1 / canvas / ...
    const std::vector<std::string> route(segments->begin() + 3, segments->end());
    const std::string& method = request.method;
    const std::string key = request.get_header_value("Idempotency-Key");
    auto json_body = [&]() -> std::optional<Json> {
        Json body = request.body.empty() ? Json::object() : parse_json(request.body);
        if (body.is_discarded() || !body.is_object()) {
            reply_error(response, 400, "BAD_JSON", "请求体必须是 JSON 对象");
            return std::nullopt;
        }
        return body;
    };
    auto needs_key = [&] {
        if (!key.empty()) return true;
        reply_error(response, 400, "IDEMPOTENCY_KEY_REQUIRED", "缺少 Idempotency-Key");
        return false;
    };

    // ------------------------------------------------------------ capabilities
    if (method == "GET" && route == std::vector<std::string>{"capabilities"}) {
        response.set_header("ETag", document_etag());
        if (request.get_header_value("If-None-Match") == document_etag()) {
            response.status = 304;
            return true;
        }
        reply_json(response, 200, capability_document());
        return true;
    }

    // ------------------------------------------------------------ uploads
    if (method == "POST" && route == std::vector<std::string>{"uploads"}) {
        const std::string asset_type = request.get_param_value("asset_type");
        if (asset_type != "image" && asset_type != "video" && asset_type != "document") {
            reply_error(response, 422, "INVALID_ASSET_TYPE", "不支持的素材类型");
            return true;
        }
        if (!request.has_file("file")) {
            reply_error(response, 422, "FILE_REQUIRED", "缺少上传文件");
            return true;
        }
        const httplib::MultipartFormData file = request.get_file_value("file");
        if (file.content.empty() || file.content.size() > kMaxUploadBytes) {
            reply_error(response, 413, "UPLOAD_SIZE_INVALID", "文件为空或超过 100MB");
            return true;
        }
        const std::string id = canvas.next_id("cas");
        const Json record{{"asset_id", id},
                          {"object_key", fmt::format("canvas/{}/{}/{}", asset_type, id, file.filename)},
                          {"filename", file.filename},
                          {"mime_type", file.content_type.empty() ? "application/octet-stream" : file.content_type},
                          {"size_bytes", file.content.size()},
                          {"sha256", sha256_hex(file.content)}};
        canvas.uploads[id] = {*email, record};
        reply_json(response, 200, record);
        return true;
    }

    // ------------------------------------------------------------ jobs
    if (!route.empty() && route[0] == "jobs") {
        if (method == "POST" && route.size() == 1) {
            if (!needs_key()) return true;
            auto body = json_body();
            if (!body) return true;
            const std::string key_name = *email + "\n" + key;
            if (auto earlier = canvas.job_keys.find(key_name); earlier != canvas.job_keys.end()) {
                reply_json(response, 200, canvas.jobs[earlier->second].record);
                return true;
            }
            const std::string intent = string_member(*body, "intent");
            if (string_member(*body, "client_task_id").empty() || string_member(*body, "schema_version") != "1.0" ||
                !body->contains("inputs") || !(*body)["inputs"].is_object() || !body->contains("options") ||
                !(*body)["options"].is_object()) {
                reply_error(response, 422, "INVALID_JOB_REQUEST", "任务请求不完整");
                return true;
            }
            if (!has_capability(intent) || string_member(*body, "capability_version") != kCapabilityVersion) {
                reply_json(response, 409,
                           {{"detail",
                             {{"code", "CAPABILITY_UNAVAILABLE"},
                              {"message", "能力已变更，请刷新后重试"},
                              {"intent", intent},
                              {"capability_version", kCapabilityVersion}}}});
                return true;
            }
            const std::string id = canvas.next_id("cjob");
            const Json record{{"job_id", id},
                              {"client_task_id", (*body)["client_task_id"]},
                              {"intent", intent},
                              {"status", "queued"},
                              {"attempt", 1},
                              {"progress", 0},
                              {"created_at_ms", now_ms()}};
            canvas.jobs[id] = {*email, record, {}};
            canvas.job_keys[key_name] = id;
            reply_json(response, 200, record);
            return true;
        }
        auto job = route.size() >= 2 ? canvas.jobs.find(route[1]) : canvas.jobs.end();
        if (job == canvas.jobs.end() || job->second.owner != *email) {
            reply_error(response, 404, "JOB_NOT_FOUND", "任务不存在");
            return true;
        }
        Json& record = job->second.record;
        const std::string status = record["status"].get<std::string>();
        if (method == "GET" && route.size() == 2) {
            advance_on_poll(record);
            reply_json(response, 200, record);
            return true;
        }
        if (method == "POST" && route.size() == 3 && (route[2] == "cancel" || route[2] == "retry")) {
            if (!needs_key()) return true;
            if (auto earlier = job->second.action_replies.find(key); earlier != job->second.action_replies.end()) {
                reply_json(response, 200, earlier->second);
                return true;
            }
            if (route[2] == "cancel") {
                if (status == "succeeded" || status == "failed" || status == "canceled") {
                    reply_error(response, 409, "JOB_FINISHED", "任务已结束，无法取消");
                    return true;
                }
                record["status"] = "canceled";
            } else {
                if (status != "failed" && status != "canceled") {
                    reply_error(response, 409, "JOB_NOT_RETRYABLE", "只有失败或已取消的任务可以重试");
                    return true;
                }
                record["status"] = "queued";
                record["progress"] = 0;
                record["attempt"] = record["attempt"].get<std::int64_t>() + 1;
            }
            job->second.action_replies[key] = record;
            reply_json(response, 200, record);
            return true;
        }
        if (method == "GET" && route.size() == 3 && route[2] == "results") {
            if (status != "succeeded") {
                reply_json(response, 409,
                           {{"detail", {{"code", "JOB_NOT_READY"}, {"message", "任务尚未完成"}, {"status", status}}}});
                return true;
            }
            if (record["intent"] == "video_reverse") {
                // A reverse analysis answers its findings; it has no files.
                reply_json(response, 200,
                           {{"job_id", job->first},
                            {"status", "succeeded"},
                            {"result", video_reverse_result(job->first)},
                            {"assets", Json::array()}});
                return true;
            }
            const std::string png = picture_png(job->first);
            reply_json(response, 200,
                       {{"job_id", job->first},
                        {"status", "succeeded"},
                        {"assets",
                         Json::array({{{"asset_id", job->first + "-1"},
                                       {"filename", "result-1.png"},
                                       {"mime_type", "image/png"},
                                       {"url", fmt::format("{}/api/v1/canvas/jobs/{}/files/1.png", origin_of(request),
                                                           job->first)},
                                       {"sha256", sha256_hex(png)},
                                       {"size_bytes", png.size()}}})}});
            return true;
        }
        if (method == "GET" && route.size() == 4 && route[2] == "files" && route[3] == "1.png" &&
            status == "succeeded") {
            reply_file(request, response, picture_png(job->first));
            return true;
        }
        reply_error(response, 404, "NOT_FOUND", "本地云端替身没有这个接口");
        return true;
    }

    // ------------------------------------------------------------ assistant
    if (!route.empty() && route[0] == "assistant") {
        if (method == "GET" && route.size() == 2 && (route[1] == "templates" || route[1] == "workflows")) {
            const bool templates = route[1] == "templates";
            Json items = Json::array();
            if (templates) {
                items.push_back({{"id", "tpl_detail_long"}, {"name", "长图详情页"}, {"description", "多屏商品详情长图"}});
                items.push_back({{"id", "tpl_selling_points"}, {"name", "卖点图"}, {"description", "突出三个核心卖点"}});
            } else {
                items.push_back({{"id", "wf_description_images"}, {"name", "商品描述图"}, {"steps", 3}});
            }
            reply_json(response, 200, {{"kind", route[1]}, {"items", items}});
            return true;
        }
        if (method == "POST" && route.size() == 2 && route[1] == "plans") {
            if (!needs_key()) return true;
            auto body = json_body();
            if (!body) return true;
            const std::string key_name = *email + "\n" + key;
            if (auto earlier = canvas.plan_keys.find(key_name); earlier != canvas.plan_keys.end()) {
                Json plan = canvas.plans[earlier->second];
                plan.erase("owner");
                reply_json(response, 200, plan);
                return true;
            }
            const std::string token = canvas.next_id("cplan");
            Json plan{{"plan_token", token},
                      {"status", "awaiting_confirmation"},
                      {"steps", Json::array({"分析商品信息", "生成描述图", "校验结果"})},
                      {"outputs", 2},
                      {"estimate", {{"points", 8}}},
                      {"request", *body}};
            canvas.plan_keys[key_name] = token;
            Json stored = plan;
            stored["owner"] = *email;
            canvas.plans[token] = stored;
            reply_json(response, 200, plan);
            return true;
        }
        if (method == "POST" && route.size() == 4 && route[1] == "plans" && route[3] == "confirm") {
            auto plan = canvas.plans.find(route[2]);
            if (plan == canvas.plans.end() || plan->second["owner"] != *email) {
                reply_error(response, 404, "PLAN_NOT_FOUND", "方案不存在或已过期");
                return true;
            }
            // Confirming again answers the run the first confirmation started.
            if (plan->second.contains("run_id")) {
                reply_json(response, 200, {{"run_id", plan->second["run_id"]}, {"status", "queued"}});
                return true;
            }
            const std::string run_id = canvas.next_id("crun");
            plan->second["run_id"] = run_id;
            plan->second["status"] = "confirmed";
            canvas.runs[run_id] = {*email,
                                   {{"run_id", run_id}, {"plan_token", route[2]}, {"status", "queued"}, {"progress", 0}},
                                   {picture_png(run_id + "\n1"), picture_png(run_id + "\n2")}};
            reply_json(response, 200, {{"run_id", run_id}, {"status", "queued"}});
            return true;
        }
        auto run = route.size() >= 3 && route[1] == "runs" ? canvas.runs.find(route[2]) : canvas.runs.end();
        if (run == canvas.runs.end() || run->second.owner != *email) {
            if (route.size() >= 3 && route[1] == "runs") {
                reply_error(response, 404, "RUN_NOT_FOUND", "运行记录不存在");
                return true;
            }
            reply_error(response, 404, "NOT_FOUND", "本地云端替身没有这个接口");
            return true;
        }
        Json& record = run->second.record;
        const std::string status = record["status"].get<std::string>();
        if (method == "GET" && route.size() == 3) {
            advance_on_poll(record);
            reply_json(response, 200, record);
            return true;
        }
        if (method == "GET" && route.size() == 4 && route[3] == "results") {
            if (status != "succeeded") {
                reply_json(response, 409,
                           {{"detail", {{"code", "RUN_NOT_READY"}, {"message", "运行尚未完成"}, {"status", status}}}});
                return true;
            }
            const std::string origin = origin_of(request);
            Json assets = Json::array();
            for (std::size_t i = 0; i < run->second.files.size(); ++i) {
                const std::string& png = run->second.files[i];
                assets.push_back(
                    {{"asset_id", fmt::format("{}-{}", run->first, i + 1)},
                     {"filename", fmt::format("商品描述图-{}.png", i + 1)},
                     {"mime_type", "image/png"},
                     {"url", i == 0 ? fmt::format("{}/api/v1/canvas/assistant/runs/{}/files/1.png", origin, run->first)
                                    : fmt::format("{}/files/assistant/{}/2.png", origin, run->first)},
                     {"sha256", sha256_hex(png)},
                     {"size_bytes", png.size()}});
            }
            reply_json(response, 200, {{"run_id", run->first}, {"status", "succeeded"}, {"assets", assets}});
            return true;
        }
        if (method == "GET" && route.size() == 5 && route[3] == "files" && route[4] == "1.png" &&
            status == "succeeded") {
            reply_file(request, response, run->second.files[0]);
            return true;
        }
    }

    reply_error(response, 404, "NOT_FOUND", "本地云端替身没有这个接口");
    return true;
}

}  // namespace nuvra::local_cloud
