#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"

namespace nuvra::opener {

// Addresses the opener may hand to the system: "mailto:*", "tel:*", "http://*", "https://*".
bool url_in_scope(std::string_view url);

// Local files the page may open or show in the file manager (and the asset scheme may serve): anything at
// any depth below the data root's `workspaces` directory. Returns the canonical path, or an error text.
// `path` is a text as the program's listings write it (fs::path_text), here and in open_in_scope.
std::expected<std::filesystem::path, std::string> path_in_scope(const std::filesystem::path& path,
                                                                const std::filesystem::path& workspaces_dir);

// The file at `path` opened for a page to read, when it is a regular file in that scope: opened once
// (fs::open_regular), and the scope checked on where the opened descriptor lies, so a name swapped for a
// link after the check is never read through. Returns an error text otherwise.
std::expected<fs::OpenedFile, std::string> open_in_scope(const std::filesystem::path& path,
                                                         const std::filesystem::path& workspaces_dir);

// Hands addresses and files to the desktop. The window host launches programs through GIO; the
// headless host only reports what it would open.
class Launcher {
public:
    virtual ~Launcher() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
    virtual std::expected<void, std::string> reveal(const std::vector<std::filesystem::path>& paths) = 0;
};

// The desktop's default handlers through GIO. Revealing asks the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems) and falls back to opening the first item's folder.
class GioLauncher final : public Launcher {
public:
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    std::expected<void, std::string> reveal(const std::vector<std::filesystem::path>& paths) override;
};

// Opens nothing: writes "[opener] open-url <url>", "[opener] open-path <path>" or
// "[opener] reveal <path> <path> ..." to standard error and succeeds. For the headless host.
class LogLauncher final : public Launcher {
public:
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    std::expected<void, std::string> reveal(const std::vector<std::filesystem::path>& paths) override;
};

}  // namespace nuvra::opener
