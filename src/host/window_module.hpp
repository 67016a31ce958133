#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "host/host.hpp"

// The window host (GTK, WebKit and everything they pull in: GStreamer, the X11 toolkit libraries) is a
// module of its own, loaded only when the program opens a window, so that a headless run maps none of
// those libraries and pays nothing to relocate them. The module takes the core's symbols from the
// executable, which exports them.

namespace nuvra::host {

// Where the module of an executable in `exe_dir` lies: the installed layout's library directory
// (`<exe dir>/../lib/nuvra_ai_assistant/window_host.so`), which the build tree mirrors.
std::filesystem::path window_module_for(const std::filesystem::path& exe_dir);

// Loads the running executable's own module, by its absolute path (never a name the loader would
// search for, nor a path from the environment), and builds its host. The error names the module and
// what the loader said.
std::expected<std::unique_ptr<Host>, std::string> load_window_host(CoreParts parts);

}  // namespace nuvra::host

// The module's one entry point: a new window host, or null when it could not be built.
extern "C" nuvra::host::Host* nuvra_create_window_host(nuvra::host::CoreParts* parts);
