#include "host/window_module.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#ifndef NUVRA_WINDOW_MODULE
#define NUVRA_WINDOW_MODULE "../lib/nuvra_ai_assistant/window_host.so"
#endif

namespace nuvra::host {

namespace stdfs = std::filesystem;

stdfs::path window_module_for(const stdfs::path& exe_dir) {
    return (exe_dir / NUVRA_WINDOW_MODULE).lexically_normal();
}

std::expected<std::unique_ptr<Host>, std::string> load_window_host(CoreParts parts) {
    std::error_code ec;
    const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot locate the executable: {}", ec.message()));
    const stdfs::path module = window_module_for(exe.parent_path());
    // Never closed: the toolkit's libraries do not support being unloaded.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(fmt::format("cannot load the window host {}: {}", module.string(), dlerror()));
    auto* create = reinterpret_cast<decltype(&nuvra_create_window_host)>(dlsym(handle, "nuvra_create_window_host"));
    if (!create) return std::unexpected(fmt::format("{} is not a window host: {}", module.string(), dlerror()));
    Host* host = create(&parts);
    if (!host) return std::unexpected(fmt::format("the window host {} could not be built", module.string()));
    return std::unique_ptr<Host>(host);
}

}  // namespace nuvra::host
