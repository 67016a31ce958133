#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/desktop_dir.hpp"

namespace nuvra {

// What the core needs of the program's host: the window "main", events to the page, the resource
// directory and the desktop directory. The GTK window, the headless host and the tests' fake each
// implement it.
class Shell {
public:
    virtual ~Shell() = default;

    // Window "main". Each request is posted to the host's main loop; a missing window makes them no-ops.
    virtual bool has_main_window() = 0;
    virtual void show_main() = 0;
    virtual void unminimize_main() = 0;
    virtual void focus_main() = 0;

    // Sends an event to the page (every subscription to `event`). Failures are dropped.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Where the packaged resources lie (executors/, runtimes).
    virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;

    // The user's desktop directory; "unknown path" when it cannot be determined.
    virtual std::expected<std::filesystem::path, std::string> desktop_dir() { return host::desktop_dir(); }

    // Show, un-minimise and focus "main", in this order, when it exists.
    void bring_main_to_front() {
        if (!has_main_window()) return;
        show_main();
        unminimize_main();
        focus_main();
    }
};

}  // namespace nuvra
