#pragma once

// The client of the cloud service's canvas interface: the capability document (cached in the task store
// for 15 minutes), canvas jobs mirrored into their link rows, the canvas assistant, uploads and verified,
// resumable result downloads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/http.hpp"
#include "common/json_record.hpp"
#include "files/file_tools.hpp"
#include "store/task_store_error.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

class CloudClientError;
class SharedBillingScope;
class TaskStore;

class CanvasConnectorError {
  public:
    enum class Kind : std::uint8_t {
        InvalidArgument,
        AuthRequired,
        InsufficientBalance,
        CapabilityChanged,
        Conflict,
        NotReady,
        Network,
        Unavailable,
        Api,
        Protocol,
        Store,
        Io,
        Checksum,
    };

    static CanvasConnectorError invalid_argument(std::string detail) { return {Kind::InvalidArgument, std::move(detail)}; }
    static CanvasConnectorError auth_required() { return {Kind::AuthRequired, {}}; }
    static CanvasConnectorError insufficient_balance(std::string message) {
        return {Kind::InsufficientBalance, std::move(message)};
    }
    static CanvasConnectorError capability_changed(const json_record::Json& envelope);
    static CanvasConnectorError conflict(std::string detail) { return {Kind::Conflict, std::move(detail)}; }
    static CanvasConnectorError not_ready(const json_record::Json& envelope);
    static CanvasConnectorError network(const http::HttpError& error) { return {Kind::Network, error.display()}; }
    static CanvasConnectorError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail)}; }
    static CanvasConnectorError api(std::uint16_t status, std::string message);
    static CanvasConnectorError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
    static CanvasConnectorError store(const TaskStoreError& error) { return {Kind::Store, error.display()}; }
    static CanvasConnectorError io(std::error_code code) { return {Kind::Io, code.message()}; }
    static CanvasConnectorError checksum(std::string expected, std::string actual);
    // The token could not be read before a canvas call.
    static CanvasConnectorError from_cloud(const CloudClientError& error);

    Kind kind() const { return kind_; }
    // The payload text (compact JSON for CapabilityChanged and NotReady); empty for AuthRequired.
    const std::string& detail() const { return detail_; }
    // The HTTP status of Api, 0 otherwise.
    std::uint16_t status() const { return status_; }
    // The expected and actual digests of Checksum.
    const std::string& expected() const { return detail_; }
    const std::string& actual() const { return actual_; }
    std::string display() const;

    bool operator==(const CanvasConnectorError&) const = default;

  private:
    CanvasConnectorError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::string actual_;
    std::uint16_t status_ = 0;
};

template <class T>
using CanvasResult = std::expected<T, CanvasConnectorError>;

// The job description the page sends to run_canvas_job.
struct CanvasJobRequest {
    std::string local_task_id;
    std::string client_task_id;
    std::string intent;
    std::string schema_version;
    std::string capability_version;
    json_record::Json inputs;
    json_record::Json options;
    std::string idempotency_key;

    static constexpr std::string_view record_name = "CanvasJobRequest";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = CanvasJobRequest;
        return std::tuple{field("localTaskId", &R::local_task_id),   field("clientTaskId", &R::client_task_id),
                          field("intent", &R::intent),               field("schemaVersion", &R::schema_version),
                          field("capabilityVersion", &R::capability_version), field("inputs", &R::inputs),
                          field("options", &R::options),             field("idempotencyKey", &R::idempotency_key)};
    }
};

// The service's answer to an upload; read from snake_case or camelCase keys, written in camelCase.
struct CanvasUploadResult {
    std::string asset_id;
    std::string object_key;
    std::string filename;
    std::string mime_type;
    std::uint64_t size_bytes = 0;
    std::string sha256;

    bool operator==(const CanvasUploadResult&) const = default;

    static constexpr std::string_view record_name = "CanvasUploadResult";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = CanvasUploadResult;
        return std::tuple{field("assetId", &R::asset_id),   field("objectKey", &R::object_key),
                          field("filename", &R::filename),  field("mimeType", &R::mime_type),
                          field("sizeBytes", &R::size_bytes), field("sha256", &R::sha256)};
    }

    // Reads a reply, taking asset_id, object_key, mime_type and size_bytes for their camelCase keys.
    static std::expected<CanvasUploadResult, std::string> read(const json_record::Json& reply);
};

class CanvasConnector {
  public:
    static constexpr std::string_view kUserAgent = "NuvraAI-Canvas-Connector/2.0.0";
    static constexpr std::int64_t kCapabilityFreshMs = 900'000;
    static constexpr std::uint64_t kUploadLimit = 104'857'600;

    // Creates both directories; `extra_ca_file` adds PEM certificates to the system's (the local stand-in's
    // in development builds).
    static CanvasResult<std::shared_ptr<CanvasConnector>> with_base_and_scope(
        std::string_view base_url, const std::filesystem::path& temp_dir, const std::filesystem::path& workspaces_dir,
        std::shared_ptr<SharedBillingScope> billing_scope, std::filesystem::path extra_ca_file = {});

    const std::string& base_url() const { return base_url_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }
    const std::filesystem::path& workspaces_dir() const { return workspaces_dir_; }

    CanvasResult<json_record::Json> capabilities(const TaskStore& store, std::string_view token, bool force) const;
    CanvasResult<json_record::Json> create_job(const TaskStore& store, std::string_view token,
                                               const CanvasJobRequest& request) const;
    CanvasResult<json_record::Json> job_action(const TaskStore& store, std::string_view token, std::string_view job_id,
                                               std::string_view action, std::string_view idempotency_key) const;
    CanvasResult<json_record::Json> get_job(const TaskStore& store, std::string_view token,
                                            std::string_view job_id) const;
    CanvasResult<json_record::Json> results(const TaskStore& store, std::string_view token,
                                            std::string_view job_id) const;
    CanvasResult<json_record::Json> assistant_catalog(std::string_view token, std::string_view kind) const;
    CanvasResult<json_record::Json> create_assistant_plan(std::string_view token, const json_record::Json& plan,
                                                          std::string_view idempotency_key) const;
    CanvasResult<json_record::Json> confirm_assistant_plan(std::string_view token, std::string_view plan_token) const;
    CanvasResult<json_record::Json> assistant_run_status(std::string_view token, std::string_view run_id) const;

    // ---- files
    CanvasResult<CanvasUploadResult> upload(std::string_view token, const std::filesystem::path& path,
                                            std::string_view asset_type) const;
    CanvasResult<std::vector<std::string>> download_results(const TaskStore& store, std::string_view token,
                                                            std::string_view local_task_id,
                                                            std::string_view job_id) const;
    CanvasResult<std::vector<std::string>> download_assistant_run_results(std::string_view token,
                                                                          std::string_view local_task_id,
                                                                          std::string_view run_id) const;
    // Fetches into `staging` (the data root's temp) and moves the verified file in at `target`.
    CanvasResult<void> download_one(std::string_view token, std::string_view url,
                                    const std::filesystem::path& staging, const Destination& target,
                                    std::optional<std::uint64_t> expected_size,
                                    std::string_view expected_sha256) const;
    static CanvasResult<std::filesystem::path> download_part_path(const std::filesystem::path& temp_dir,
                                                                  std::string_view local_task_id,
                                                                  std::string_view asset_key);

    // A request to the canvas base: the bearer token, the billing headers and the connector's settings.
    http::Request authenticated(http::Method method, std::string url, std::string_view token) const;
    // The billing headers of the shared scope at this moment.
    void scoped(http::Request& request) const;

  private:
    CanvasConnector(std::string base_url, std::filesystem::path temp_dir, std::filesystem::path workspaces_dir,
                    std::shared_ptr<SharedBillingScope> billing_scope, std::filesystem::path extra_ca_file);

    http::Request plain(http::Method method, std::string url) const;
    CanvasResult<json_record::Json> send(const http::Request& request) const;
    CanvasResult<std::vector<std::string>> download_assets(const json_record::Json& results,
                                                           std::string_view local_task_id, bool job,
                                                           const TaskStore* store, std::string_view token,
                                                           std::string_view job_id) const;

    std::string base_url_;
    std::filesystem::path temp_dir_;
    std::filesystem::path workspaces_dir_;
    std::shared_ptr<SharedBillingScope> billing_scope_;
    std::filesystem::path extra_ca_file_;
};

namespace canvas_connector {

// The reply JSON of a 2xx answer, else the error the status and the service's envelope call for.
CanvasResult<json_record::Json> parse_response(const http::Response& response);

// A header value of visible ASCII characters and tabs only.
bool printable_header(std::string_view value);

// One path segment of a canvas URL: every byte outside the unreserved set percent-encoded.
std::string segment(std::string_view value);

CanvasResult<void> finalize_download(const std::filesystem::path& staging, const Destination& target,
                                     std::optional<std::uint64_t> expected_size, std::string_view expected_sha256);
std::optional<std::uint64_t> content_range_start(std::string_view value);
std::string safe_filename(std::string_view name);
std::string safe_task_directory(std::string_view local_task_id);
std::string upload_mime_type(const std::filesystem::path& path);

inline constexpr std::string_view kCanvasToolId = "nuvra.canvas_job";
inline constexpr std::string_view kVideoReverseToolId = "nuvra.video_reverse";
// The version of the three job tools.
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;

ToolDefinition canvas_tool_definition();
ToolDefinition video_reverse_tool_definition();
// The audit code of a job run that failed with `error`.
ToolErrorCode tool_error_code(const CanvasConnectorError& error);
// The schemas the three job tools share or derive from.
json_record::Json job_output_schema();
json_record::Json job_input_schema(json_record::Json intent_schema, std::optional<std::uint32_t> id_limit,
                                   std::optional<std::uint32_t> version_limit);

}  // namespace canvas_connector
}  // namespace nuvra
