#pragma once

// The real program (headless host) with an authorized folder "shop" and every file and data tool granted
// to the copywriter, and a watch that acts on each entry as soon as it appears in a folder: what the
// process tests of the file doors stand on.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"

namespace nuvra::test {

// `launcher` runs the program (a namespace of its own), `env` goes into its environment; the tools are
// called as steps of the task `task_id`.
class ToolProgram {
  public:
    explicit ToolProgram(std::string task_id, std::vector<std::string> launcher = {},
                         std::vector<process::EnvChange> env = {})
        : shop(std::filesystem::canonical(home.path()) / "shop"),
          program(home.path(), cloud.origin(), std::move(env), std::move(launcher)),
          task_id_(std::move(task_id)) {
        std::filesystem::create_directories(shop);
        EXPECT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
        for (const char* tool : {"filesystem.read", "filesystem.write", "data.read", "data.write"})
            EXPECT_EQ(program.call("set_tool_grant", {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}})["ok"],
                      true);
    }

    nlohmann::json tool(const char* command, nlohmann::json request) const {
        return program.call(command, {{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", task_id_},
                                      {"stepId", "s1"}, {"confirmed", true}, {"request", std::move(request)}});
    }
    nlohmann::json file_tool(nlohmann::json request) const { return tool("run_file_tool", std::move(request)); }
    nlohmann::json data_tool(nlohmann::json request) const { return tool("run_data_tool", std::move(request)); }

    TempDir home;
    LocalCloud cloud;
    const std::filesystem::path shop;
    HeadlessProgram program;

  private:
    std::string task_id_;
};

// Calls `seen(name, event mask)` on a thread of its own for each entry that appears in `folder` (the
// inotify events `mask`), until it goes.
class EntryWatch {
  public:
    using Seen = std::function<void(const std::string& name, std::uint32_t mask)>;

    EntryWatch(const std::filesystem::path& folder, std::uint32_t mask, Seen seen)
        : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), seen_(std::move(seen)) {
        EXPECT_GE(::inotify_add_watch(watch_.get(), folder.c_str(), mask), 0) << folder;
        thread_ = std::thread([this] { run(); });
    }
    ~EntryWatch() {
        stop_ = true;
        thread_.join();
    }
    EntryWatch(const EntryWatch&) = delete;
    EntryWatch& operator=(const EntryWatch&) = delete;

  private:
    void run() {
        alignas(inotify_event) char events[64 * 1024];
        while (!stop_) {
            pollfd ready{watch_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 5) <= 0) continue;
            const ssize_t got = ::read(watch_.get(), events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len > 0) seen_(event->name, event->mask);
            }
        }
    }

    fs::Descriptor watch_;
    Seen seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace nuvra::test
