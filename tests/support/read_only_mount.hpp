#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace nuvra::test {

// A launcher that runs the command that follows with `path` (a folder or a file) bound read-only onto
// itself in a new mount namespace: it can be neither written, nor replaced, nor removed, even by root. A
// user without root maps itself to root in a new user namespace for it.
inline std::vector<std::string> read_only_launcher(const std::filesystem::path& path) {
    return {"unshare", ::geteuid() == 0 ? "-m" : "-rm", "sh", "-c",
            R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@")", path.string()};
}

// Why the launcher cannot make `path` read-only here (no unshare, namespaces or mounts refused, as in an
// unprivileged container); nothing when it can.
inline std::optional<std::string> read_only_unavailable(const std::filesystem::path& path) {
    std::vector<std::string> argv = read_only_launcher(path);
    argv.insert(argv.end(),
                {"sh", "-c", R"(if [ -d "$0" ]; then probe="$0/probe"; else probe="$0"; fi; ! (: >> "$probe") 2>/dev/null)",
                 path.string()});
    auto run = process::run(argv);
    if (!run) return "cannot start unshare: " + run.error().display();
    if (!run->status.success() || std::filesystem::exists(path / "probe"))
        return "a read-only bind mount in a private mount namespace is not permitted here: " + run->stderr_text;
    return std::nullopt;
}

}  // namespace nuvra::test
