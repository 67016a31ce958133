#pragma once

// The gate for every path on the user's disk that a tool or command touches: the authorized roots
// (the workspaces directory first, then the user's roots, kept in authorized-file-roots.json) and the
// single files the user picked in this run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/lock.hpp"

namespace nuvra {

class FileToolError {
  public:
    enum class Kind : std::uint8_t {
        InvalidArgument,
        AccessDenied,
        NotFound,
        Conflict,
        TooLarge,
        Io,
        Trash,
        Config,
        LockPoisoned,
    };

    static constexpr std::uint64_t kTextReadLimit = 10'485'760;

    static FileToolError invalid_argument(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
    static FileToolError access_denied(const std::filesystem::path& path) { return {Kind::AccessDenied, path.string()}; }
    static FileToolError not_found(const std::filesystem::path& path) { return {Kind::NotFound, path.string()}; }
    static FileToolError conflict(const std::filesystem::path& path) { return {Kind::Conflict, path.string()}; }
    static FileToolError too_large(std::uint64_t size) { return {Kind::TooLarge, std::to_string(size)}; }
    static FileToolError io(std::error_code code) { return {Kind::Io, code.message()}; }
    static FileToolError io_text(std::string message) { return {Kind::Io, std::move(message)}; }
    static FileToolError trash(std::string message) { return {Kind::Trash, std::move(message)}; }
    static FileToolError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static FileToolError lock_poisoned() { return {Kind::LockPoisoned, {}}; }

    Kind kind() const { return kind_; }
    // The message, path, size or system text the variant carries; empty for LockPoisoned.
    const std::string& detail() const { return detail_; }
    std::string display() const;

    bool operator==(const FileToolError&) const = default;

  private:
    FileToolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

template <class T>
using FileToolResult = std::expected<T, FileToolError>;

namespace file_tools {

inline constexpr std::string_view kRootsFileName = "authorized-file-roots.json";
inline constexpr std::string_view kTooBroad = "authorized root is too broad";

// Equal component by component: repeated separators, a trailing separator and "." components make no
// difference; no case folding.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace file_tools

class FileToolService {
  public:
    // Creates both directories, canonicalises the workspaces directory and loads the stored roots (those
    // that are gone, no directories, or too broad are left out for this run).
    static FileToolResult<std::shared_ptr<FileToolService>> create(const std::filesystem::path& config_dir,
                                                                   const std::filesystem::path& workspaces_dir);

    const std::filesystem::path& workspace_root() const { return workspace_root_; }
    const std::filesystem::path& config_path() const { return config_path_; }

    // Every root as text, the workspaces directory first.
    FileToolResult<std::vector<std::string>> authorized_roots() const;
    // Succeeds when the canonical path lies inside a root or is a picked file.
    FileToolResult<void> ensure_authorized(const std::filesystem::path& canonical) const;
    FileToolResult<std::filesystem::path> resolve_existing(const std::filesystem::path& path) const;
    // An absolute path that may not exist yet: its existing part canonical and authorized, the rest as
    // written. A component of the rest that is a (dangling) link is refused.
    FileToolResult<std::filesystem::path> resolve_new(const std::filesystem::path& path) const;
    FileToolResult<std::vector<std::string>> authorize_selected_files(const std::vector<std::filesystem::path>& paths);

    // The bodies of authorize_file_root and revoke_file_root: the roots after the change.
    FileToolResult<std::vector<std::string>> authorize_root(const std::filesystem::path& path);
    FileToolResult<std::vector<std::string>> revoke_root(const std::filesystem::path& path);

    // For tests: poisons both locks, as a holder that threw would.
    void poison_for_test();

  private:
    FileToolService(std::filesystem::path config_path, std::filesystem::path workspace_root,
                    std::filesystem::path data_root, std::vector<std::filesystem::path> roots);

    FileToolResult<void> persist_roots(const std::vector<std::filesystem::path>& roots) const;
    bool too_broad(const std::filesystem::path& canonical) const;

    std::filesystem::path config_path_;
    std::filesystem::path workspace_root_;
    std::filesystem::path data_root_;
    SharedGuarded<std::vector<std::filesystem::path>> roots_;
    SharedGuarded<std::vector<std::filesystem::path>> selected_files_;
};

}  // namespace nuvra
