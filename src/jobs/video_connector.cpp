#include "jobs/video_connector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "cloud/customer_distribution.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "store/canvas_job_rows.hpp"

namespace nuvra {

using json_record::Json;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kModel = "minimax-h3";
constexpr std::string_view kResolution = "2K";
constexpr std::array<std::string_view, 6> kAspectRatios{"4:3", "1:1", "3:4", "21:9", "16:9", "9:16"};
constexpr std::array<std::string_view, 4> kFinished{"done", "success", "completed", "succeeded"};
constexpr std::size_t kMessageChars = 1'200;
constexpr int kReadAttempts = 3;

bool finished(const Json& value) {
    if (!value.is_string()) return false;
    const auto& word = value.get_ref<const std::string&>();
    return std::find(kFinished.begin(), kFinished.end(), word) != kFinished.end();
}

std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
    return json_record::string_member(object, key).value_or(std::string(fallback));
}

// A whole number of seconds given as a non-negative integer; floats, texts and negatives count as absent.
std::optional<std::uint64_t> whole_seconds(const Json& inputs, std::string_view key) {
    const auto it = inputs.find(key);
    if (it == inputs.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

CanvasConnectorError io_error(const fs::FsError& error) { return CanvasConnectorError::io(error.code); }

}  // namespace

// ---------------------------------------------------------------- reply mapping

namespace video_connector {

CanvasResult<Json> parse_response(const http::Response& response) {
    auto parsed = json_record::parse(response.body);
    Json reply = parsed ? std::move(*parsed) : Json{{"message", response.body}};
    if (response.ok()) return reply;

    // A body that is not JSON is reported as its own text, trimmed and cut.
    const Json* chosen = nullptr;
    if (parsed && reply.is_object()) {
        if (const auto error = reply.find("error"); error != reply.end()) {
            const auto inner = error->is_object() ? error->find("message") : error->end();
            chosen = error->is_object() && inner != error->end() ? &*inner : &*error;
        } else if (const auto message = reply.find("message"); message != reply.end()) {
            chosen = &*message;
        } else if (const auto detail = reply.find("detail"); detail != reply.end()) {
            chosen = &*detail;
        }
    }
    std::string message;
    if (chosen && chosen->is_string() && !text::is_blank(chosen->get_ref<const std::string&>()))
        message = chosen->get<std::string>();
    else if (!text::is_blank(response.body))
        message = std::string(text::truncate_chars(text::trim(response.body), kMessageChars));
    else
        message = "video API request failed";
    return std::unexpected(CanvasConnectorError::api(static_cast<std::uint16_t>(response.status), std::move(message)));
}

std::string reference_mime_type(std::string_view filename) {
    const std::string lower = text::ascii_lower(filename);
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".webp")) return "image/webp";
    return "image/jpeg";
}

std::optional<std::string> task_directory(std::string_view local_task_id) {
    std::string name(local_task_id);
    std::replace(name.begin(), name.end(), ':', '_');
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
    return fs::fit_name_part(name);
}

ToolDefinition tool_definition() {
    ToolDefinition definition = canvas_connector::canvas_tool_definition();
    definition.id = std::string(kToolId);
    definition.name = "直接视频生成";
    definition.description = "直接调用Nuvra视频模型生成单镜头视频，不经过画布工作流";
    definition.input_schema = canvas_connector::job_input_schema({{"const", "video_generate"}}, std::nullopt, std::nullopt);
    return definition;
}

}  // namespace video_connector

// ---------------------------------------------------------------- connector

VideoConnector::VideoConnector(std::string base_url, stdfs::path workspaces_dir, stdfs::path extra_ca_file)
    : base_url_(std::move(base_url)),
      workspaces_dir_(std::move(workspaces_dir)),
      extra_ca_file_(std::move(extra_ca_file)) {}

CanvasResult<std::shared_ptr<VideoConnector>> VideoConnector::create(const stdfs::path& workspaces_dir) {
    auto base = customer_distribution::endpoint("/api/v1");
    if (!base) return std::unexpected(CanvasConnectorError::invalid_argument(std::move(base.error())));
    return with_base(*base, workspaces_dir, customer_distribution::customer_extra_ca_file());
}

CanvasResult<std::shared_ptr<VideoConnector>> VideoConnector::with_base(std::string_view base_url,
                                                                        const stdfs::path& workspaces_dir,
                                                                        stdfs::path extra_ca_file) {
    std::error_code ec;
    stdfs::create_directories(workspaces_dir, ec);
    if (ec) return std::unexpected(CanvasConnectorError::io(ec));
    std::string base(base_url);
    while (base.ends_with('/')) base.pop_back();
    return std::shared_ptr<VideoConnector>(new VideoConnector(std::move(base), workspaces_dir, std::move(extra_ca_file)));
}

std::string VideoConnector::video_api_base() const {
    constexpr std::string_view kApi = "/api/v1";
    if (base_url_.ends_with(kApi)) return base_url_.substr(0, base_url_.size() - kApi.size()) + "/v1";
    return base_url_;
}

std::string VideoConnector::asset_api_base() const {
    if (base_url_.ends_with("/v1")) return base_url_.substr(0, base_url_.size() - 3);
    return base_url_;
}

http::Request VideoConnector::authenticated(http::Method method, std::string url, std::string_view token) const {
    http::Request request(method, std::move(url));
    request.connect_timeout = std::chrono::seconds(15);
    request.timeout = std::chrono::seconds(360);
    request.user_agent = std::string(kUserAgent);
    request.extra_ca_file = extra_ca_file_;
    // Redirects are followed; the token stays with the service's origin.
    request.redirects = http::RedirectPolicy::Any;
    request.header("Authorization", fmt::format("Bearer {}", token));
    return request;
}

CanvasResult<Json> VideoConnector::send(const http::Request& request) const {
    auto response = http::perform(request);
    if (!response) return std::unexpected(CanvasConnectorError::network(response.error()));
    return video_connector::parse_response(*response);
}

CanvasResult<Json> VideoConnector::create_job(const TaskStore& store, std::string_view token,
                                              const CanvasJobRequest& request) const {
    if (text::is_blank(request.local_task_id) || text::is_blank(request.idempotency_key) ||
        request.intent != "video_generate")
        return std::unexpected(CanvasConnectorError::invalid_argument("direct video request is incomplete"));
    const Json& inputs = request.inputs;
    if (!inputs.is_object())
        return std::unexpected(CanvasConnectorError::invalid_argument("video inputs must be an object"));
    const std::string prompt(text::trim(string_or(inputs, "prompt", "")));
    if (prompt.empty()) return std::unexpected(CanvasConnectorError::invalid_argument("video prompt is required"));
    if (string_or(inputs, "model", kModel) != kModel)
        return std::unexpected(CanvasConnectorError::invalid_argument("direct video currently requires minimax-h3"));
    const std::string ratio = string_or(inputs, "aspect_ratio", "9:16");
    const std::string resolution = string_or(inputs, "resolution", kResolution);
    if (resolution != kResolution || std::find(kAspectRatios.begin(), kAspectRatios.end(), ratio) == kAspectRatios.end())
        return std::unexpected(CanvasConnectorError::invalid_argument("invalid minimax-h3 resolution or aspect ratio"));
    auto seconds = whole_seconds(inputs, "duration");
    if (!seconds) seconds = whole_seconds(inputs, "seconds");
    const std::uint64_t duration = std::clamp<std::uint64_t>(seconds.value_or(5), 5, 13);

    Json body = {{"model", kModel},         {"prompt", prompt},           {"duration", duration},
                 {"seconds", duration},     {"resolution", resolution},   {"aspect_ratio", ratio},
                 {"ratio", ratio}};
    if (const auto input = inputs.find("input"); input != inputs.end() && input->is_object()) {
        if (const auto media = input->find("media"); media != input->end() && media->is_array()) {
            if (media->size() > 9)
                return std::unexpected(CanvasConnectorError::invalid_argument("视频参考素材最多允许 9 项"));
            body["input"] = *input;
        }
    }
    body["task_id"] = request.local_task_id;

    http::Request post = authenticated(http::Method::Post, video_api_base() + "/videos", token);
    post.header("Idempotency-Key", request.idempotency_key);
    post.set_json(body);
    auto reply = send(post);
    if (!reply) return reply;

    const Json* id = nullptr;
    if (reply->is_object())
        for (const char* key : {"id", "task_id", "job_id"})
            if (const auto it = reply->find(key); it != reply->end()) {
                id = &*it;
                break;
            }
    if (!id || !id->is_string()) return std::unexpected(CanvasConnectorError::protocol("video response has no task id"));
    const std::string status = string_or(*reply, "status", "queued");

    CanvasJobLink link;
    link.local_task_id = request.local_task_id;
    link.client_task_id = request.client_task_id;
    link.job_id = id->get<std::string>();
    link.intent = "video_generate";
    link.status = status;
    link.attempt = 1;
    link.input = body;
    link.created_at_ms = clock::now_ms();
    link.updated_at_ms = clock::now_ms();
    if (auto saved = canvas_job_rows::save_canvas_job_link(store, link); !saved)
        return std::unexpected(CanvasConnectorError::store(saved.error()));
    return Json{{"job_id", link.job_id}, {"status", status}, {"client_task_id", request.client_task_id}};
}

CanvasResult<Json> VideoConnector::get_job(const TaskStore& store, std::string_view token,
                                           std::string_view job_id) const {
    const std::string url = fmt::format("{}/videos/{}", video_api_base(), http::percent_encode(job_id));
    CanvasResult<Json> job;
    for (int attempt = 1;; ++attempt) {
        job = send(authenticated(http::Method::Get, url, token));
        const bool busy = !job && job.error().kind() == CanvasConnectorError::Kind::Api &&
                          job.error().status() >= 502 && job.error().status() <= 504;
        if (!busy || attempt == kReadAttempts) break;
        clock::sleep_for(std::chrono::seconds(2));
    }
    if (!job) return job;
    if (job->is_object() && job->contains("provider_status") && finished((*job)["provider_status"])) {
        (*job)["status"] = "completed";
        (*job)["progress"] = 100;
    }
    if (auto updated = canvas_job_rows::update_canvas_job_link(store, job_id, *job, std::nullopt); !updated)
        return std::unexpected(CanvasConnectorError::store(updated.error()));
    return job;
}

CanvasResult<std::string> VideoConnector::upload_reference(std::string_view token, const stdfs::path& path,
                                                           std::string_view task_id) const {
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec))
        return std::unexpected(CanvasConnectorError::invalid_argument("video reference must be a file"));
    // The size is checked before the bytes are read, so an oversized file is never held in memory.
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(CanvasConnectorError::io(ec));
    const auto too_big = [] {
        return CanvasConnectorError::invalid_argument("video reference must be between 1 byte and 32MB");
    };
    if (size == 0 || size > kReferenceLimit) return std::unexpected(too_big());
    auto bytes = fs::read_file(path);
    if (!bytes) return std::unexpected(io_error(bytes.error()));
    if (bytes->empty() || bytes->size() > kReferenceLimit) return std::unexpected(too_big());

    const std::string filename = text::lossy_utf8(path.filename().native());
    http::Request post = authenticated(
        http::Method::Post,
        fmt::format("{}/cloud/assets/upload?asset_type=image&task_id={}", asset_api_base(), http::percent_encode(task_id)),
        token);
    post.set_multipart({http::Part::file("file", filename, video_connector::reference_mime_type(filename), std::move(*bytes))});
    auto reply = send(post);
    if (!reply) return std::unexpected(reply.error());
    const auto asset = reply->is_object() ? reply->find("asset") : reply->end();
    if (asset == reply->end() || !asset->is_object())
        return std::unexpected(CanvasConnectorError::protocol("asset upload response has no asset"));
    auto id = asset->find("asset_id");
    if (id == asset->end()) id = asset->find("id");
    if (id == asset->end() || !id->is_string() || text::is_blank(id->get_ref<const std::string&>()))
        return std::unexpected(CanvasConnectorError::protocol("asset upload response has no asset_id"));
    return id->get<std::string>();
}

CanvasResult<std::vector<std::string>> VideoConnector::download_result(const TaskStore& store, std::string_view token,
                                                                       std::string_view local_task_id,
                                                                       std::string_view job_id) const {
    const auto folder = video_connector::task_directory(local_task_id);
    if (!folder) return std::unexpected(CanvasConnectorError::invalid_argument("invalid local task id"));
    auto job = get_job(store, token, job_id);
    if (!job) return std::unexpected(job.error());
    if (!job->is_object() || !job->contains("status") || !finished((*job)["status"]))
        return std::unexpected(CanvasConnectorError::not_ready(*job));

    // A video saved by an earlier call is answered without fetching it again. The video is put below the
    // workspaces, never by a path.
    auto place = Destination::below(workspaces_dir_, stdfs::path(*folder) / "output" / std::string(kResultName));
    if (!place) return std::unexpected(io_error(place.error()));
    const std::vector<std::string> answer{text::lossy_utf8(place->path.native())};
    auto taken = place->taken();
    if (!taken) return std::unexpected(io_error(taken.error()));
    if (*taken) return answer;

    auto response = http::perform(authenticated(
        http::Method::Get, fmt::format("{}/videos/{}/content", video_api_base(), http::percent_encode(job_id)), token));
    if (!response) return std::unexpected(CanvasConnectorError::network(response.error()));
    if (!response->ok())
        return std::unexpected(
            CanvasConnectorError::api(static_cast<std::uint16_t>(response->status), "result download failed"));
    if (response->body.empty()) return std::unexpected(CanvasConnectorError::protocol("completed video is empty"));

    // Each call writes its own temporary file; the first to finish takes the name, and a call that
    // finds it taken answers the video already there. What takes the name is the file written.
    auto staged = place->new_file(".part");
    if (!staged) return std::unexpected(io_error(staged.error()));
    const int fd = staged->file.fd().get();
    // Readable by the user's other programs, like every other saved result.
    if (!fs::write_all(fd, response->body) || ::fchmod(fd, 0644) != 0 || ::fdatasync(fd) != 0 ||
        staged->file.fd().close() != 0)
        return std::unexpected(CanvasConnectorError::io({errno, std::system_category()}));
    if (auto put = place->put(*staged); !put && put.error().code != std::errc::file_exists)
        return std::unexpected(io_error(put.error()));
    return answer;
}

}  // namespace nuvra
