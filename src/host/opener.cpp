#include "host/opener.hpp"

#include <gio/gio.h>

#include <array>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/c_handle.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace nuvra::opener {

namespace stdfs = std::filesystem;

bool url_in_scope(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
    for (auto prefix : kPrefixes) {
        if (url.size() >= prefix.size() && text::ascii_iequals(url.substr(0, prefix.size()), prefix))
            return true;
    }
    return false;
}

namespace {

// A path from the page, as the program's listings write it (fs::path_text).
std::expected<stdfs::path, std::string> named(const stdfs::path& text) {
    auto path = fs::path_from_text(text.native());
    if (!path) return std::unexpected(fmt::format("{}: {}", text.string(), path.error().display()));
    if (!path->is_absolute())
        return std::unexpected(fmt::format("{} is not an absolute path", text.string()));
    return std::move(*path);
}

}  // namespace

std::expected<stdfs::path, std::string> path_in_scope(const stdfs::path& given,
                                                      const stdfs::path& workspaces_dir) {
    auto named_path = named(given);
    if (!named_path) return std::unexpected(std::move(named_path.error()));
    const stdfs::path& path = *named_path;
    auto root = fs::canonical(workspaces_dir);
    if (!root) return std::unexpected(fmt::format("{}: {}", workspaces_dir.string(), root.error().display()));
    auto resolved = fs::canonical(path);
    if (!resolved) return std::unexpected(fmt::format("{}: {}", given.string(), resolved.error().display()));
    // Strictly below: the workspaces directory itself is not one of its files.
    if (*resolved == *root || !fs::is_inside(*resolved, *root))
        return std::unexpected(fmt::format("{} is outside {}", given.string(), root->string()));
    return std::move(*resolved);
}

std::expected<fs::OpenedFile, std::string> open_in_scope(const stdfs::path& given,
                                                         const stdfs::path& workspaces_dir) {
    auto named_path = named(given);
    if (!named_path) return std::unexpected(std::move(named_path.error()));
    const stdfs::path& path = *named_path;
    auto root = fs::canonical(workspaces_dir);
    if (!root) return std::unexpected(fmt::format("{}: {}", workspaces_dir.string(), root.error().display()));
    auto opened = fs::open_regular(path);
    if (!opened) return std::unexpected(fmt::format("{}: {}", given.string(), opened.error().display()));
    if (opened->path == *root || !fs::is_inside(opened->path, *root))
        return std::unexpected(fmt::format("{} is outside {}", given.string(), root->string()));
    return std::move(*opened);
}

// ------------------------------------------------------------------------------------------------ GIO

namespace {

using ErrorPtr = CHandle<GError, g_error_free>;
using FilePtr = CHandle<GFile, g_object_unref>;
using TextPtr = CHandle<gchar, g_free>;

std::string file_uri(const stdfs::path& path) {
    FilePtr file(g_file_new_for_path(path.c_str()));
    TextPtr uri(g_file_get_uri(file.get()));
    return uri ? std::string(uri.get()) : std::string();
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
    ErrorPtr error(raw);
    return std::unexpected(error ? std::string(error->message) : fmt::format("cannot open {}", uri));
}

std::expected<void, std::string> show_items(const std::vector<stdfs::path>& paths) {
    GError* raw = nullptr;
    CHandle<GDBusConnection, g_object_unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
        ErrorPtr error(raw);
        return std::unexpected(error ? std::string(error->message) : std::string("no session bus"));
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    if (!reply) {
        ErrorPtr error(raw);
        return std::unexpected(error ? std::string(error->message) : std::string("ShowItems failed"));
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace

std::expected<void, std::string> GioLauncher::open_url(const std::string& url) {
    return launch_uri(url);
}

std::expected<void, std::string> GioLauncher::open_path(const stdfs::path& path) {
    return launch_uri(file_uri(path));
}

std::expected<void, std::string> GioLauncher::reveal(const std::vector<stdfs::path>& paths) {
    if (paths.empty()) return {};
    if (show_items(paths)) return {};
    // No file manager answers on the bus: show the folder that holds the first item.
    const stdfs::path folder = paths.front().has_parent_path() ? paths.front().parent_path() : paths.front();
    return launch_uri(file_uri(folder));
}

// ------------------------------------------------------------------------------------------------ log

std::expected<void, std::string> LogLauncher::open_url(const std::string& url) {
    fmt::print(stderr, "[opener] open-url {}\n", url);
    return {};
}

std::expected<void, std::string> LogLauncher::open_path(const stdfs::path& path) {
    fmt::print(stderr, "[opener] open-path {}\n", path.string());
    return {};
}

std::expected<void, std::string> LogLauncher::reveal(const std::vector<stdfs::path>& paths) {
    std::string line = "[opener] reveal";
    for (const auto& path : paths) {
        line += ' ';
        line += path.string();
    }
    fmt::print(stderr, "{}\n", line);
    return {};
}

}  // namespace nuvra::opener
