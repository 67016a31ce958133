#pragma once

// The supervisor of module sidecar processes: a monitor thread and the table of running sidecars.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/process.hpp"

namespace nuvra {

class SidecarManager {
public:
    // Starts the monitor thread "nuvra-sidecar-monitor" (its name cut to what the platform allows).
    explicit SidecarManager(std::filesystem::path modules_dir);
    ~SidecarManager();

    SidecarManager(const SidecarManager&) = delete;
    SidecarManager& operator=(const SidecarManager&) = delete;

    // Stops the monitor, then kills, waits for and forgets every managed sidecar. Later calls do nothing.
    void stop_all();

    const std::filesystem::path& modules_dir() const { return modules_dir_; }

private:
    struct ManagedSidecar {
        process::Child child;
        std::thread reader;
    };

    void monitor();

    std::filesystem::path modules_dir_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    std::map<std::string, ManagedSidecar> sidecars_;
    std::thread monitor_;
};

}  // namespace nuvra
