// The file traffic of the canvas connector: uploads, and result downloads that resume through a staging
// file per asset and are verified against the announced size and SHA-256 before they are moved in place.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "cloud/customer_distribution.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "jobs/canvas_connector.hpp"

namespace nuvra {

using json_record::Json;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 262'144;

std::error_code last_error() { return {errno, std::system_category()}; }

std::optional<std::string> string_at(const Json& asset, std::string_view key) {
    return json_record::string_member(asset, key);
}

std::optional<std::uint64_t> size_at(const Json& asset) {
    const auto it = asset.find("size_bytes");
    if (it == asset.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> file_length(const stdfs::path& path) {
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// A result saved by an earlier call: the file at the target has the announced size and digest.
bool already_saved(const stdfs::path& target, const std::optional<std::uint64_t>& size, std::string_view sha256) {
    std::error_code ec;
    if (!size || sha256.empty() || !stdfs::is_regular_file(stdfs::symlink_status(target, ec))) return false;
    if (file_length(target) != size) return false;
    auto digest = crypto::sha256_file_hex(target);
    return digest && text::ascii_iequals(*digest, sha256);
}

// Downloads of one asset share its staging file, which is what lets a later call resume one that stopped:
// they take turns on it, process-wide, whichever connector runs them. A turn is given back when its
// StagingTurn goes.
class StagingTurn {
  public:
    explicit StagingTurn(std::string staging) : staging_(std::move(staging)) {
        std::unique_lock lock(mutex());
        given_back().wait(lock, [&] { return !taken().contains(staging_); });
        taken().insert(staging_);
    }
    StagingTurn(const StagingTurn&) = delete;
    StagingTurn& operator=(const StagingTurn&) = delete;
    ~StagingTurn() {
        {
            std::lock_guard lock(mutex());
            taken().erase(staging_);
        }
        given_back().notify_all();
    }

  private:
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    static std::condition_variable& given_back() {
        static std::condition_variable shared;
        return shared;
    }
    static std::unordered_set<std::string>& taken() {
        static std::unordered_set<std::string> shared;
        return shared;
    }

    std::string staging_;
};

}  // namespace

namespace canvas_connector {

std::optional<std::uint64_t> content_range_start(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view digits = value.substr(0, dash);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t start = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (start > (UINT64_MAX - digit) / 10) return std::nullopt;
        start = start * 10 + digit;
    }
    return start;
}

std::string safe_filename(std::string_view name) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const auto slash = name.find('/', pos);
        const std::string_view part = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    std::string safe;
    if (last != "..") safe = fs::fit_file_name(text::replace_file_name_unsafe(text::lossy_utf8(last)));
    return safe.empty() ? "result.bin" : safe;
}

std::string safe_task_directory(std::string_view local_task_id) {
    std::string name = safe_filename(local_task_id);
    if (name == "." || name == "..") return "task";
    return name;
}

std::string upload_mime_type(const stdfs::path& path) {
    const std::string extension = text::ascii_lower(path.extension().string());
    if (!text::is_valid_utf8(extension)) return "application/octet-stream";
    if (extension == ".png") return "image/png";
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".webp") return "image/webp";
    if (extension == ".mp4") return "video/mp4";
    if (extension == ".mov") return "video/quicktime";
    if (extension == ".csv") return "text/csv";
    if (extension == ".json") return "application/json";
    return "application/octet-stream";
}

CanvasResult<void> finalize_download(const stdfs::path& staging, const Destination& target,
                                     std::optional<std::uint64_t> expected_size, std::string_view expected_sha256) {
    std::error_code ec;
    const auto length = stdfs::file_size(staging, ec);
    if (ec) return std::unexpected(CanvasConnectorError::io(ec));
    if (expected_size && *expected_size != length)
        return std::unexpected(
            CanvasConnectorError::protocol(fmt::format("result size mismatch: expected {}, got {}", *expected_size, length)));
    auto digest = crypto::sha256_file_hex(staging);
    if (!digest) return std::unexpected(CanvasConnectorError::io(digest.error().code));
    if (!expected_sha256.empty() && !text::ascii_iequals(*digest, expected_sha256)) {
        stdfs::remove(staging, ec);
        return std::unexpected(CanvasConnectorError::checksum(std::string(expected_sha256), *digest));
    }
    // A name taken since it was checked is never replaced; the move goes below the result's folder.
    if (auto moved = target.move_in(staging); !moved) {
        if (moved.error().code == std::errc::file_exists)
            return std::unexpected(
                CanvasConnectorError::conflict(fmt::format("result already exists: {}", target.path.string())));
        return std::unexpected(CanvasConnectorError::io(moved.error().code));
    }
    return {};
}

}  // namespace canvas_connector

CanvasResult<stdfs::path> CanvasConnector::download_part_path(const stdfs::path& temp_dir,
                                                              std::string_view local_task_id,
                                                              std::string_view asset_key) {
    const stdfs::path dir = temp_dir / "canvas-downloads";
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return std::unexpected(CanvasConnectorError::io(ec));
    std::string key(local_task_id);
    key.push_back('\0');
    key.append(asset_key);
    return dir / (crypto::sha256_hex(key) + ".part");
}

CanvasResult<CanvasUploadResult> CanvasConnector::upload(std::string_view token, const stdfs::path& path,
                                                         std::string_view asset_type) const {
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec))
        return std::unexpected(CanvasConnectorError::invalid_argument("upload source must be a file"));
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(CanvasConnectorError::io(ec));
    if (size > kUploadLimit)
        return std::unexpected(CanvasConnectorError::invalid_argument("standard canvas upload is limited to 100MB"));
    const std::string filename = text::lossy_utf8(path.filename().native());
    auto bytes = fs::read_file(path);
    if (!bytes) return std::unexpected(CanvasConnectorError::io(bytes.error().code));

    http::Request post = authenticated(
        http::Method::Post, fmt::format("{}/uploads?asset_type={}", base_url_, http::percent_encode(asset_type)), token);
    post.set_multipart({http::Part::file("file", filename, canvas_connector::upload_mime_type(path), std::move(*bytes))});
    auto reply = send(post);
    if (!reply) return std::unexpected(reply.error());
    auto result = CanvasUploadResult::read(*reply);
    if (!result) return std::unexpected(CanvasConnectorError::protocol(result.error()));
    return std::move(*result);
}

CanvasResult<void> CanvasConnector::download_one(std::string_view token, std::string_view url,
                                                 const stdfs::path& staging, const Destination& target,
                                                 std::optional<std::uint64_t> expected_size,
                                                 std::string_view expected_sha256) const {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(CanvasConnectorError::protocol("result URL is not absolute"));
    std::error_code ec;
    std::uint64_t staged = file_length(staging).value_or(0);
    if (expected_size && staged > *expected_size) {
        stdfs::remove(staging, ec);
        if (ec) return std::unexpected(CanvasConnectorError::io(ec));
        staged = 0;
    }

    http::Request request = customer_distribution::authenticated_download(url, base_url_, true)
                                ? authenticated(http::Method::Get, std::string(url), token)
                                : plain(http::Method::Get, std::string(url));
    if (staged > 0) request.header("range", fmt::format("bytes={}-", staged));

    fs::Descriptor file;
    std::optional<CanvasConnectorError> failure;
    bool invalid_range = false;
    std::string buffer;
    auto flush = [&]() -> bool {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t wrote = ::write(file.get(), buffer.data() + done, buffer.size() - done);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                failure = CanvasConnectorError::io(last_error());
                return false;
            }
            done += static_cast<std::size_t>(wrote);
            staged += static_cast<std::uint64_t>(wrote);
        }
        buffer.clear();
        return true;
    };
    auto on_head = [&](const http::Response& head) -> bool {
        if (head.status < 200 || head.status >= 300) return false;
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        if (head.status == 206 && staged > 0) {
            const auto range = head.header("content-range");
            if (!range || !canvas_connector::printable_header(*range) ||
                canvas_connector::content_range_start(*range) != staged) {
                invalid_range = true;
                return false;
            }
            flags |= O_APPEND;
        } else {
            staged = 0;
            flags |= O_TRUNC;
        }
        file = fs::Descriptor(::open(staging.c_str(), flags, 0666));
        if (file.get() < 0) {
            failure = CanvasConnectorError::io(last_error());
            return false;
        }
        buffer.reserve(kChunk);
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) -> bool {
        while (!chunk.empty()) {
            const std::size_t take = std::min(chunk.size(), kChunk - buffer.size());
            buffer.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (buffer.size() == kChunk && !flush()) return false;
        }
        return true;
    };
    auto response = http::stream_chunks(request, on_chunk, on_head);
    if (!failure && file.get() >= 0) flush();
    if (failure) return std::unexpected(*failure);
    if (invalid_range) {
        stdfs::remove(staging, ec);
        return std::unexpected(CanvasConnectorError::protocol("result server returned an invalid Content-Range"));
    }
    if (!response) return std::unexpected(CanvasConnectorError::network(response.error()));
    if (response->status == 416) {
        if (expected_size && *expected_size == staged)
            return canvas_connector::finalize_download(staging, target, expected_size, expected_sha256);
        stdfs::remove(staging, ec);
        return std::unexpected(CanvasConnectorError::api(416, "result download range is no longer valid"));
    }
    if (!response->ok())
        return std::unexpected(
            CanvasConnectorError::api(static_cast<std::uint16_t>(response->status), "result download failed"));
    if (::fdatasync(file.get()) != 0) return std::unexpected(CanvasConnectorError::io(last_error()));
    if (file.close() != 0) return std::unexpected(CanvasConnectorError::io(last_error()));
    if (expected_size && *expected_size != staged) {
        if (staged > *expected_size) stdfs::remove(staging, ec);
        return std::unexpected(
            CanvasConnectorError::protocol(fmt::format("result size mismatch: expected {}, got {}", *expected_size, staged)));
    }
    return canvas_connector::finalize_download(staging, target, expected_size, expected_sha256);
}

CanvasResult<std::vector<std::string>> CanvasConnector::download_assets(const Json& results,
                                                                        std::string_view local_task_id, bool job,
                                                                        const TaskStore* store, std::string_view token,
                                                                        std::string_view job_id) const {
    if (!results.is_object() || !results.contains("assets") || !results["assets"].is_array())
        return std::unexpected(CanvasConnectorError::protocol(job ? "results do not contain assets"
                                                                  : "assistant run results do not contain assets"));
    // The results are put below the workspaces, never by a path.
    auto output = Destination::below(workspaces_dir_,
                                     stdfs::path(canvas_connector::safe_task_directory(local_task_id)) / "output");
    if (output) {
        if (auto made = output->make_as_folder(); !made) output = std::unexpected(made.error());
    }
    if (!output) return std::unexpected(CanvasConnectorError::io(output.error().code));

    std::vector<std::string> saved;
    for (const Json& asset : results["assets"]) {
        const std::string url = string_at(asset, "url").value_or("");
        const std::string name =
            canvas_connector::safe_filename(string_at(asset, "filename").value_or(job ? "result.bin" : "商品描述图.png"));
        auto place = output->inside(name);
        if (!place) return std::unexpected(CanvasConnectorError::io(place.error().code));
        const stdfs::path& target = place->path;
        const std::string sha256 = string_at(asset, "sha256").value_or("");
        const auto size = size_at(asset);
        const std::string key = string_at(asset, "asset_id").value_or(job ? name : "description-image");
        auto staging = download_part_path(temp_dir_, local_task_id, key);
        if (!staging) return std::unexpected(staging.error());
        // A download of the same asset running now ends before this one looks at the target.
        const StagingTurn turn(staging->string());
        auto taken = place->taken();
        if (!taken) return std::unexpected(CanvasConnectorError::io(taken.error().code));
        if (*taken) {
            // Saved by an earlier call, or by one that ran at the same time: nothing to fetch again.
            if (already_saved(target, size, sha256)) {
                saved.push_back(text::lossy_utf8(target.native()));
                continue;
            }
            return std::unexpected(CanvasConnectorError::conflict(fmt::format("result already exists: {}", target.string())));
        }

        auto fetched = download_one(token, url, *staging, *place, size, sha256);
        const bool expired = !fetched && fetched.error().kind() == CanvasConnectorError::Kind::Api &&
                             (fetched.error().status() == 401 || fetched.error().status() == 403);
        if (job && expired) {
            auto fresh = this->results(*store, token, job_id);
            if (!fresh) return std::unexpected(fresh.error());
            const Json id = asset.contains("asset_id") ? asset["asset_id"] : Json();
            std::string fresh_url;
            if (fresh->is_object() && fresh->contains("assets") && (*fresh)["assets"].is_array()) {
                for (const Json& candidate : (*fresh)["assets"]) {
                    const Json candidate_id = candidate.is_object() && candidate.contains("asset_id") ? candidate["asset_id"] : Json();
                    if (candidate_id != id) continue;
                    fresh_url = string_at(candidate, "url").value_or("");
                    break;
                }
            }
            fetched = download_one(token, fresh_url, *staging, *place, size, sha256);
        }
        if (!fetched) return std::unexpected(fetched.error());
        saved.push_back(text::lossy_utf8(target.native()));
    }
    return saved;
}

CanvasResult<std::vector<std::string>> CanvasConnector::download_results(const TaskStore& store, std::string_view token,
                                                                         std::string_view local_task_id,
                                                                         std::string_view job_id) const {
    auto fetched = results(store, token, job_id);
    if (!fetched) return std::unexpected(fetched.error());
    return download_assets(*fetched, local_task_id, true, &store, token, job_id);
}

CanvasResult<std::vector<std::string>> CanvasConnector::download_assistant_run_results(std::string_view token,
                                                                                       std::string_view local_task_id,
                                                                                       std::string_view run_id) const {
    auto fetched = send(authenticated(
        http::Method::Get, fmt::format("{}/assistant/runs/{}/results", base_url_, canvas_connector::segment(run_id)),
        token));
    if (!fetched) return std::unexpected(fetched.error());
    return download_assets(*fetched, local_task_id, false, nullptr, token, run_id);
}

}  // namespace nuvra
