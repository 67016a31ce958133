#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/shell.hpp"

namespace nuvra::test {

// A host without a window that records what the core asked of it.
class FakeShell : public Shell {
public:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };

    bool window = true;

    bool has_main_window() override { return window; }
    void show_main() override { record("show"); }
    void unminimize_main() override { record("unminimize"); }
    void focus_main() override { record("focus"); }
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    std::expected<std::filesystem::path, std::string> resource_dir() override { return resources; }
    // The test's own desktop; without one the lookup fails as an unknown desktop does.
    std::expected<std::filesystem::path, std::string> desktop_dir() override {
        if (!desktop) return std::unexpected(std::string(host::kUnknownPath));
        return *desktop;
    }

    // The build tree's resource directory, so start-up finds its sidecars.
    std::filesystem::path resources = NUVRA_TEST_RESOURCE_DIR;
    std::optional<std::filesystem::path> desktop;

    std::vector<std::string> window_requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(what));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<Event> events_;
};

}  // namespace nuvra::test
