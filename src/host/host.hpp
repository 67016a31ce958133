#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "host/shell.hpp"
#include "ipc/command.hpp"

namespace nuvra::host {

// What the application asks of a host while it runs.
struct Callbacks {
    // The set-up procedure: called once on the main loop, after window "main" exists (headless: before
    // the first call is served), with the URLs the process was started with. An error text ends the
    // process with a fatal message.
    std::function<std::expected<void, std::string>(const std::vector<std::string>& startup_urls)> setup;
    // A later open-URL notification (a second launch with links), on the main loop.
    std::function<void(const std::vector<std::string>& urls)> open_urls;
    // The program has begun to end (the window is closing, or a signal came), on the main loop, before
    // any work is drained. May come more than once.
    std::function<void()> shutdown_began;
    // Window "main" was destroyed (headless: shutdown by signal), on the main loop, before the loop ends.
    std::function<void()> main_destroyed;
};

// Everything a host needs from the core to serve the page.
struct CoreParts {
    const ipc::CommandTable& commands;
    AppState& state;
    ipc::Runtime& runtime;
    // The data root's workspaces directory: the asset scheme and the opener's path scope.
    std::filesystem::path workspaces_dir;
    // The program's own arguments, after the headless flags were taken out (argv[0] first).
    std::vector<std::string> args;
};

class Host : public Shell {
public:
    // Runs the main loop until the window is destroyed (headless: SIGINT/SIGTERM); returns the exit status.
    virtual int run(Callbacks callbacks) = 0;
};

// The URLs among the program's arguments (argv[0] excluded), in order.
std::vector<std::string> url_arguments(const std::vector<std::string>& args);

// The resource directory of an executable in `exe_dir`: `<exe dir>/../share/nuvra_ai_assistant` when it
// exists, else `exe_dir`.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir);

}  // namespace nuvra::host
