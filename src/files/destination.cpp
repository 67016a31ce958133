// Writing below a Destination: the program's own outputs placed below the desktop or the workspaces, and
// new files made, written and put in place below the folder that holds them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/file_tools.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

// How often a free name is chosen again when another writer takes it first.
constexpr int kPlacementAttempts = 64;

std::unexpected<fs::FsError> failed(int error_number) { return std::unexpected(fs::FsError::io_errno(error_number)); }

}  // namespace

fs::Result<Destination> Destination::below(const stdfs::path& folder, const stdfs::path& relative) {
    if (relative.is_absolute()) return failed(EINVAL);
    // The folder itself is the program's own place to write in: made by its path when missing.
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return std::unexpected(fs::FsError::io(ec));
    auto canonical = fs::canonical(folder);
    if (!canonical) return std::unexpected(canonical.error());
    auto opened = file_tools::open_folder_as_is(*canonical);
    if (!opened) return std::unexpected(opened.error());
    Destination destination{std::move(*opened), {}, {}, folder, true};
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (!fs::plain_name(name)) return failed(EINVAL);
        destination.folders.push_back(name);
        destination.path /= part;
    }
    if (destination.folders.empty()) return failed(EINVAL);
    destination.name = std::move(destination.folders.back());
    destination.folders.pop_back();
    return destination;
}

fs::Result<Destination> Destination::made_below(const stdfs::path& folder, const stdfs::path& relative) {
    auto place = below(folder, relative);
    if (!place) return place;
    if (auto made = place->make_folder(); !made) return std::unexpected(made.error());
    return place;
}

fs::Result<Destination> Destination::inside(const std::string& other) const {
    if (!fs::plain_name(other)) return failed(EINVAL);
    auto place = renamed(name);
    if (!place) return place;
    place->folders.push_back(std::move(place->name));
    place->name = other;
    place->path /= other;
    return place;
}

fs::Result<fs::Descriptor> Destination::make_as_folder() const {
    std::vector<std::string> names = folders;
    names.push_back(name);
    return fs::make_folders_beneath(base.get(), names);
}

fs::Result<Destination> Destination::if_taken(const std::string& other) const {
    auto is_taken = taken();
    if (!is_taken) return std::unexpected(is_taken.error());
    return renamed(*is_taken ? other : name);
}

fs::Result<Destination::NewFile> Destination::new_file(std::string_view suffix, bool hidden) const {
    auto folder = make_folder();
    if (!folder) return std::unexpected(folder.error());
    auto file = fs::TemporaryFile::create_at(folder->get(), path.parent_path(), hidden ? "." + name : name, suffix);
    if (!file) return std::unexpected(file.error());
    return NewFile{std::move(*folder), std::move(*file)};
}

fs::Result<stdfs::path> Destination::put(NewFile& made, std::optional<FreeNames> free) const {
    const int folder = made.folder.get();
    return put_by(
        folder, [&](const std::string& candidate) { return made.file.move_into(folder, candidate, false); },
        free);
}

fs::Result<stdfs::path> Destination::put_by(int folder, const Take& take,
                                            std::optional<FreeNames> free) const {
    std::string candidate = name;
    for (int attempt = 0;; ++attempt) {
        auto taken = take(candidate);
        if (taken) return path.parent_path() / candidate;
        if (!free || taken.error().code != std::errc::file_exists || attempt + 1 == kPlacementAttempts)
            return std::unexpected(taken.error());
        auto next = fs::free_name_at(folder, name, free->style, free->first_number, free->max_numbers);
        if (!next) return std::unexpected(next.error());
        candidate = std::move(*next);
    }
}

fs::Result<stdfs::path> Destination::put_copy(const fs::Descriptor& source, std::optional<FreeNames> free) const {
    auto made = new_file();
    if (!made) return std::unexpected(made.error());
    if (auto copied = fs::copy_into(source, made->file.fd()); !copied) return std::unexpected(copied.error());
    if (made->file.fd().close() != 0) return failed(errno);
    return put(*made, free);
}

fs::Result<stdfs::path> Destination::put_bytes(std::string_view bytes, std::optional<FreeNames> free) const {
    auto made = new_file();
    if (!made) return std::unexpected(made.error());
    if (!fs::write_all(made->file.fd().get(), bytes) || made->file.fd().close() != 0) return failed(errno);
    return put(*made, free);
}

fs::Result<void> Destination::replace_with(std::string_view bytes, bool durable) const {
    auto folder = make_folder();
    if (!folder) return std::unexpected(folder.error());
    if (durable) return fs::write_atomic_at(folder->get(), path.parent_path(), name, bytes);
    return fs::write_replacing_at(folder->get(), path.parent_path(), name, bytes);
}

fs::Result<void> Destination::remove_file() const {
    auto folder = open_folder();
    if (!folder) {
        if (folder.error().code == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(folder.error());
    }
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
    return {};
}

fs::Result<stdfs::path> Destination::move_in(const stdfs::path& private_file) const {
    auto folder = make_folder();
    if (!folder) return std::unexpected(folder.error());
    if (auto moved = fs::rename_no_replace_at(AT_FDCWD, private_file.native(), folder->get(), name); !moved)
        return std::unexpected(moved.error());
    return path;
}

}  // namespace nuvra
