#include "channels/sidecar_manager.hpp"

#include "common/thread_pool.hpp"

namespace nuvra {

SidecarManager::SidecarManager(std::filesystem::path modules_dir) : modules_dir_(std::move(modules_dir)) {
    monitor_ = std::thread([this] { monitor(); });
}

SidecarManager::~SidecarManager() { stop_all(); }

void SidecarManager::monitor() {
    set_current_thread_name("nuvra-sidecar-monitor");
    std::unique_lock lock(mutex_);
    // No module sidecar is started yet, so there is nothing to restart: the monitor only waits to be stopped.
    wake_.wait(lock, [this] { return stop_requested_; });
}

void SidecarManager::stop_all() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();

    std::map<std::string, ManagedSidecar> stopping;
    {
        std::lock_guard lock(mutex_);
        stopping.swap(sidecars_);
    }
    for (auto& [id, sidecar] : stopping) {
        (void)sidecar.child.kill();
        (void)sidecar.child.wait();
        if (sidecar.reader.joinable()) sidecar.reader.join();
    }
}

}  // namespace nuvra
