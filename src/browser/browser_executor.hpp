#pragma once

// The client of the browser sidecar: one long-lived Node child driving an isolated browser, one profile
// per profile id, spoken to with one JSON line each way per request. The child starts with the first
// request and again after it has died; requests reach it one at a time.
//
// Every exchange is bounded. A child that misses the bound, breaks the line protocol or dies with a
// request is killed and reaped together with the browsers it started, so the next request meets a fresh
// child and no profile stays locked. A request is never sent twice: a shop write could run again.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser_request.hpp"
#include "common/process.hpp"

namespace nuvra {

struct BrowserProcess;

class BrowserExecutorService {
  public:
    // The bound of one browser tool request and of one short-video capture.
    static constexpr std::chrono::milliseconds kRequestTimeout{1'200'000};
    static constexpr std::chrono::milliseconds kCaptureTimeout{240'000};

    // Creates the profiles directory and `browser-downloads` in the temporary directory, and finds the
    // sidecar script (modules directory, then resource directory, then the source tree of development
    // builds) with the Node runtime beside it. Starts no process.
    static BrowserResult<std::shared_ptr<BrowserExecutorService>> create(const std::filesystem::path& modules_dir,
                                                                        const std::filesystem::path& resource_dir,
                                                                        const std::filesystem::path& profiles_dir,
                                                                        const std::filesystem::path& temp_dir);

    BrowserExecutorService(const BrowserExecutorService&) = delete;
    BrowserExecutorService& operator=(const BrowserExecutorService&) = delete;
    // Kills and reaps the sidecar and its browsers.
    ~BrowserExecutorService();

    // Validates the request (its paths resolved in place), numbers it and returns the reply's `result`
    // (null when it has none). Blocks until the sidecar answers or `timeout`, counted from the call,
    // has passed. A file the request makes (a screenshot, a download, a capture) is written by the sidecar
    // into its downloads folder and put in place here, below the destination's root, before the answer.
    BrowserResult<nlohmann::json> execute(const FileToolService& files, BrowserToolRequest request,
                                          std::chrono::milliseconds timeout = kRequestTimeout);

    // One numbered exchange: `request` must carry its `id`.
    BrowserResult<nlohmann::json> call(const nlohmann::json& request, std::chrono::milliseconds timeout);

    const std::filesystem::path& script() const { return script_; }
    const std::filesystem::path& node() const { return node_; }
    const std::filesystem::path& profiles_dir() const { return profiles_dir_; }
    const std::filesystem::path& downloads_dir() const { return downloads_dir_; }

    // The running sidecar's process id; nothing when none runs or a request is under way.
    std::optional<pid_t> sidecar_pid();

  private:
    BrowserExecutorService(std::filesystem::path script, std::filesystem::path node,
                           std::filesystem::path profiles_dir, std::filesystem::path downloads_dir);

    BrowserResult<std::unique_ptr<BrowserProcess>> spawn() const;
    // Puts the file the sidecar staged at `staged` (nothing when it made none) in place at `place`
    // without replacing anything.
    BrowserResult<void> put_staged(const std::filesystem::path& staged, const Destination& place) const;
    BrowserResult<nlohmann::json> exchange(const std::string& line, std::uint64_t id,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds budget);
    // Kills and reaps the held sidecar with the browsers it started, and empties the slot.
    void discard_process();

    std::filesystem::path script_;
    std::filesystem::path node_;
    std::filesystem::path profiles_dir_;
    std::filesystem::path downloads_dir_;

    // Held from the exit check to the end of the reply.
    std::timed_mutex slot_mutex_;
    std::unique_ptr<BrowserProcess> slot_;
};

namespace browser_executor {

// Process-wide request ids: 1, 2, 3, … (apart from the memory sidecar's).
std::uint64_t next_request_id();

// Where in its downloads folder the sidecar writes the file that request `id` makes ("request-<id>.part"),
// for the program to put in place at the request's destination.
std::string staged_file_name(std::uint64_t id);

// What the sidecar sees of this process's environment: its fault and fixture switches only in
// development builds.
std::vector<process::EnvChange> sidecar_environment(bool development = process::kDevelopmentBuild);

}  // namespace browser_executor

}  // namespace nuvra
