#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/host.hpp"

namespace nuvra::host {

// The desktop host: a GTK application "com.orvane.ecommerce.assistant" with one window "main" that
// shows the embedded page in a WebKit web view.
//
// - Single instance: a later launch of the program reaches the running one, which brings "main" to
//   the front and passes the URLs of that launch to Callbacks::open_urls. The later launch ends. (A
//   launch on the same data root is handed over before it gets here: see host/single_instance.hpp.)
// - The page reaches the core through the script message handler "nuvra"; replies and events go back
//   through window.__NUVRA__, always on the main loop.
// - "nuvra://localhost/..." serves the embedded page; "asset://localhost/<encoded path>" serves local
//   files inside the workspaces directory.
// - Files dropped on the window reach the page as "nuvra://drag-*" events.
// - SIGTERM and SIGINT close the window as the user would.
//
// Nothing touches the toolkit before run(), so a host can be built in a process that only hands its
// launch over to the running instance.
class GtkHost final : public Host {
public:
    explicit GtkHost(CoreParts parts);
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    // In the first instance: creates "main", calls Callbacks::setup with the URLs among the program's
    // arguments and runs until the window is destroyed; returns 0, or 1 after a failed set-up (which
    // is reported as "[startup] fatal: <error>"). In a later instance: hands the launch over and
    // returns 0 at once.
    int run(Callbacks callbacks) override;

    bool has_main_window() override;
    void show_main() override;
    void unminimize_main() override;
    void focus_main() override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    // `<exe dir>/../share/nuvra_ai_assistant` when it exists, else the executable's directory.
    std::expected<std::filesystem::path, std::string> resource_dir() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::host
