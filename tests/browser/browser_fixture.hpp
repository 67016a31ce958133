#pragma once

// The browser sidecar client against the shipped sidecar (the build tree's resource directory): a data
// root with its workspaces, the file tool service over them, and the sidecar's test hooks set through
// the environment it inherits when it starts.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "browser/browser_executor.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

// A data root's workspaces behind a file tool service, and a browser client over its profiles.
struct BrowserRoot {
    BrowserRoot() {
        root = std::filesystem::canonical(dir.path());
        workspaces = root / "workspaces";
        auto created = FileToolService::create(root / "config", workspaces);
        if (!created) throw std::runtime_error(created.error().display());
        files = *created;
    }

    std::shared_ptr<BrowserExecutorService> make_browser() const {
        auto created = BrowserExecutorService::create(root / "modules", NUVRA_TEST_RESOURCE_DIR,
                                                      root / "browser-profiles", root / "temp");
        if (!created) throw std::runtime_error(created.error().display());
        return *created;
    }

    TempDir dir;
    std::filesystem::path root, workspaces;
    std::shared_ptr<FileToolService> files;
};

// Whether a process with `needle` in its command line is running.
inline bool process_running_with(const std::string& needle) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string cmdline;
        std::string line;
        // A process that ends while it is read fails the read (the library throws on it): it is not running.
        try {
            std::ifstream in(it->path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (cmdline.find(needle) == std::string::npos) continue;
            std::ifstream stat(it->path() / "stat");
            std::getline(stat, line);
        } catch (const std::ios_base::failure&) {
            continue;
        }
        const auto close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') continue;  // a zombie
        return true;
    }
    return false;
}

// Waits up to `patience` for every process naming `needle` to end.
inline bool no_process_with(const std::string& needle, std::chrono::seconds patience = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (process_running_with(needle)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// Whether the process has not ended yet: a zombie leader whose other threads still run counts as
// running, since its parent cannot reap it yet.
inline bool alive(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc / "stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.size() <= close + 2 || line[close + 2] != 'Z') return true;
    std::error_code ec;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
    return threads > 1;
}

}  // namespace nuvra::test
