#pragma once

#include <expected>
#include <filesystem>

#include "common/errors.hpp"

namespace nuvra {

// The data root in the user's home directory and the fixed paths below it.
struct AppPaths {
    std::filesystem::path root;
    std::filesystem::path database_path;
    std::filesystem::path config_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path workspaces_dir;
    std::filesystem::path browser_profiles_dir;
    std::filesystem::path memory_dir;
    std::filesystem::path logs_dir;
    std::filesystem::path temp_dir;
    std::filesystem::path modules_dir;
    std::filesystem::path updates_dir;

    // $HOME/Library/Application Support/OrvaneEcommerceAssistant; creates nothing.
    static std::expected<AppPaths, IoError> resolve();
    static AppPaths from_root(std::filesystem::path root);

    // Creates the directory tree and writes config/storage-layout.json when it is missing.
    std::expected<void, IoError> ensure() const;
};

// mkdir -p with mode 0777 (less the umask); an existing directory counts as success, anything else in
// the way is an error.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);

}  // namespace nuvra
