#pragma once

// The client of the cloud service's direct video generation: single-shot jobs created from a prompt and
// uploaded reference pictures, their state mirrored into the task's job link, and the finished video
// saved in the task's output folder. Requests carry the bearer token only, no billing scope.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "jobs/canvas_connector.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

class TaskStore;

class VideoConnector {
  public:
    static constexpr std::string_view kUserAgent = "NuvraAI-Video-Connector/2.0.0";
    static constexpr std::uint64_t kReferenceLimit = 33'554'432;
    static constexpr std::string_view kResultName = "generated-video.mp4";

    // The connector of this build's cloud origin (its "/api/v1" endpoint); creates `workspaces_dir`.
    static CanvasResult<std::shared_ptr<VideoConnector>> create(const std::filesystem::path& workspaces_dir);
    // The same for any base; `extra_ca_file` adds PEM certificates to the system's.
    static CanvasResult<std::shared_ptr<VideoConnector>> with_base(std::string_view base_url,
                                                                   const std::filesystem::path& workspaces_dir,
                                                                   std::filesystem::path extra_ca_file = {});

    const std::string& base_url() const { return base_url_; }
    // The jobs' base: a base ending in "/api/v1" becomes the origin's "/v1".
    std::string video_api_base() const;
    // The reference uploads' base: the base without a trailing "/v1".
    std::string asset_api_base() const;

    CanvasResult<json_record::Json> create_job(const TaskStore& store, std::string_view token,
                                               const CanvasJobRequest& request) const;
    // Reads a job, again after 2 s on a 502 to 504 (three tries in all), and follows it on its link.
    CanvasResult<json_record::Json> get_job(const TaskStore& store, std::string_view token,
                                            std::string_view job_id) const;
    // Uploads one reference picture and answers its asset id.
    CanvasResult<std::string> upload_reference(std::string_view token, const std::filesystem::path& path,
                                               std::string_view task_id) const;
    // Saves a finished job's video as the task's "output/generated-video.mp4" and answers its path; a
    // video saved before is answered as it is.
    CanvasResult<std::vector<std::string>> download_result(const TaskStore& store, std::string_view token,
                                                           std::string_view local_task_id,
                                                           std::string_view job_id) const;

  private:
    VideoConnector(std::string base_url, std::filesystem::path workspaces_dir, std::filesystem::path extra_ca_file);

    http::Request authenticated(http::Method method, std::string url, std::string_view token) const;
    CanvasResult<json_record::Json> send(const http::Request& request) const;

    std::string base_url_;
    std::filesystem::path workspaces_dir_;
    std::filesystem::path extra_ca_file_;
};

namespace video_connector {

// The reply JSON of a 2xx answer (a body that is not JSON becomes {"message": body}); any other status
// is an Api error with the service's message.
CanvasResult<json_record::Json> parse_response(const http::Response& response);

// "image/png" for ".png", "image/webp" for ".webp" (any case), else "image/jpeg".
std::string reference_mime_type(std::string_view filename);

// The task's folder name: every ":" becomes "_"; nothing for a name that would not stay one folder
// below the workspaces (empty, ".", "..", a separator or a control character).
std::optional<std::string> task_directory(std::string_view local_task_id);

inline constexpr std::string_view kToolId = "nuvra.video_generate";

// "nuvra.video_generate": the canvas job contract with its own id, texts and input schema.
ToolDefinition tool_definition();

}  // namespace video_connector
}  // namespace nuvra
