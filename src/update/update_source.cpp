// Source-tree patching as one transaction: an exclusive lock in the tree, a crash marker, a verified
// backup of every file touched, verified writes and a roll-back that restores what was changed.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <memory>

#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "update/update_files.hpp"

namespace nuvra::update_files {

namespace stdfs = std::filesystem;

namespace {

std::string code_text(const std::error_code& ec) { return os_error_text(ec); }

// Copies `from` over `to`. A file that is replaced keeps its own permissions (a script stays
// executable); a new file takes those of `from`.
Result<void> copy_over(const stdfs::path& from, const stdfs::path& to) {
    std::error_code ec;
    const stdfs::file_status replaced = stdfs::status(to, ec);
    const bool keeps_mode = !ec && stdfs::is_regular_file(replaced);
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(code_text(ec));
    if (keeps_mode) {
        stdfs::permissions(to, replaced.permissions(), stdfs::perm_options::replace, ec);
        if (ec) return std::unexpected(code_text(ec));
    }
    return {};
}

Result<void> sync_path(const stdfs::path& path) {
    if (auto synced = fs::sync_to_disk(path); !synced) return std::unexpected(synced.error().display());
    return {};
}

Result<void> remove_file(const stdfs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

bool digest_is(const stdfs::path& path, const std::optional<std::string>& expected) {
    if (!expected) return false;
    auto digest = update_manager::sha256_file(path);
    return digest && text::ascii_iequals(*digest, *expected);
}

bool is_regular(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

bool exists_at(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec) || stdfs::is_symlink(path, ec);
}

// mkdir -p of `dir` with mode 0777.
Result<void> make_parents(const stdfs::path& dir) {
    if (auto made = create_dir_all(dir); !made) return std::unexpected(made.error().display());
    return {};
}

Result<void> make_one_dir(const stdfs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0) return std::unexpected(errno_text(errno));
    return {};
}

bool is_protected(std::string_view path) {
    static constexpr std::string_view kNames[] = {
        ".git",      "data",        "logs",        "config",      "assets",     "memory",
        "uploads",   "secrets",     "database",    "databases",   "workspaces", "credentials",
        "node_modules", "browser-profiles"};
    static constexpr std::string_view kExtensions[] = {"db", "pem", "key", "pfx", "p12", "sqlite", "sqlite3"};
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string lower = text::ascii_lower(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (lower.starts_with(".env") || lower.starts_with(".nuvra-") || text::one_of(lower, kNames)) return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    const std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = last.substr(dot + 1);
    return text::is_valid_utf8(extension) && text::one_of(text::ascii_lower(extension), kExtensions);
}

// The tree's lock file while a transaction holds its lock. It is removed before the lock ends, so that
// an update leaves nothing of its own behind in the customer's tree.
class TreeLock {
  public:
    TreeLock(stdfs::path path, fs::Descriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;
    ~TreeLock() { ::unlink(path_.c_str()); }

  private:
    stdfs::path path_;
    fs::Descriptor fd_;
};

// Takes the tree's lock without waiting. A lock won on a file that is no longer the one at `path` was
// let go by a transaction that removed its file as it ended; a later transaction may already hold the
// file that now stands there.
Result<std::unique_ptr<TreeLock>> lock_tree(const stdfs::path& path) {
    auto opened = open_lock_file(path);
    if (!opened) return std::unexpected(opened.error());
    fs::Descriptor fd(*opened);
    static constexpr std::string_view kBusy = "另一个源码更新正在执行。";
    if (try_lock(fd.get()) != 0) return std::unexpected(std::string(kBusy));
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return std::unexpected(std::string(kBusy));
    return std::make_unique<TreeLock>(path, std::move(fd));
}

std::vector<std::string> change_paths(const SourcePatch& patch) {
    std::vector<std::string> paths;
    for (const SourceFileChange& change : patch.files) paths.push_back(change.path);
    return paths;
}

// Undoes the applied changes, the last first; answers the roll-back's own failure text.
Result<void> roll_back(const stdfs::path& root, const stdfs::path& files_dir,
                       const std::vector<const SourceFileChange*>& applied, const SourceFileOps& ops) {
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
        const SourceFileChange& change = **it;
        auto live = confined(root, change.path);
        if (!live) return std::unexpected(live.error());
        if (change.action == "add") {
            if (is_regular(*live) && !ops.remove(*live)) return std::unexpected("回滚未完成，请从备份恢复。");
            continue;
        }
        const stdfs::path copy = files_dir / change.path;
        auto saved = update_manager::sha256_file(copy);
        if (!saved) return std::unexpected(saved.error());
        if (!text::ascii_iequals(*saved, change.baseSha256.value_or(""))) return std::unexpected("备份校验失败，请保留备份。");
        if (digest_is(*live, change.baseSha256)) continue;
        if (auto parents = make_parents(live->parent_path()); !parents) return std::unexpected("回滚未完成，请从备份恢复。");
        if (!ops.copy(copy, *live)) return std::unexpected("回滚未完成，请从备份恢复。");
        auto restored = update_manager::sha256_file(*live);
        if (!restored) return std::unexpected(restored.error());
        if (!text::ascii_iequals(*restored, *change.baseSha256)) return std::unexpected("回滚校验失败，请保留备份。");
    }
    return {};
}

}  // namespace

Result<int> open_lock_file(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return fd;
}

int try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

Result<std::uint64_t> free_space(const stdfs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

SourceFileOps::SourceFileOps() : copy(copy_over), remove(remove_file), sync(sync_path) {}

Result<void> preflight_source(const stdfs::path& source_root, const SourcePatch& patch,
                              std::string_view current_version) {
    if (patch.baseVersion != current_version || patch.files.empty())
        return std::unexpected("源码基础版本不匹配或清单为空。");
    if (auto unique = validate_unique(change_paths(patch)); !unique) return unique;
    for (const SourceFileChange& change : patch.files) {
        if (is_protected(change.path)) return std::unexpected(text::fill("不得更新受保护文件：{}", change.path));
        auto target = confined(source_root, change.path);
        // A file standing where a directory should be also stops the confinement's walk; either way
        // the answer names the parent.
        for (stdfs::path parent = (source_root / change.path).parent_path();
             parent != source_root && parent != parent.parent_path(); parent = parent.parent_path()) {
            if (is_regular(parent)) return std::unexpected(text::fill("父路径不是目录：{}", change.path));
        }
        if (!target) return std::unexpected(target.error());
        if (change.action == "add") {
            std::error_code ec;
            if (stdfs::exists(*target, ec) || change.baseSha256)
                return std::unexpected(text::fill("新增文件已存在：{}", change.path));
        } else if (change.action == "modify" || change.action == "delete") {
            if (!change.baseSha256 || !update_manager::is_sha256_hex(*change.baseSha256))
                return std::unexpected("缺少合法基础哈希。");
            if (!is_regular(*target) || !digest_is(*target, change.baseSha256))
                return std::unexpected(text::fill("客户文件已修改或缺失，停止更新：{}", change.path));
        } else {
            return std::unexpected("源码操作必须为 add、modify 或 delete。");
        }
        if (change.action != "delete") {
            if (!change.sha256 || !update_manager::is_sha256_hex(*change.sha256))
                return std::unexpected("缺少合法的新文件哈希。");
        } else if (change.sha256) {
            return std::unexpected("删除文件不应包含新内容哈希。");
        }
    }
    return {};
}

Result<void> apply_source(const stdfs::path& source_root, const stdfs::path& payload_dir, const SourcePatch& patch,
                          std::string_view current_version, const stdfs::path& backup_dir, const SourceFileOps& ops) {
    // A: exclusion. The lock and its file go when the call returns, on every path.
    auto lock_path = confined(source_root, kSourceLock);
    if (!lock_path) return std::unexpected(lock_path.error());
    auto lock = lock_tree(*lock_path);
    if (!lock) return std::unexpected(lock.error());
    auto marker = confined(source_root, kSourceMarker);
    if (!marker) return std::unexpected(marker.error());
    if (exists_at(*marker)) return std::unexpected("上次源码更新中断，请先根据保留的事务备份恢复，禁止继续覆盖。");
    if (auto checked = preflight_source(source_root, patch, current_version); !checked) return checked;

    // B: staged content and space.
    std::uint64_t needed = 0;
    for (const SourceFileChange& change : patch.files) {
        if (change.action != "delete") {
            auto staged = confined(payload_dir, change.path);
            if (!staged) return std::unexpected(staged.error());
            if (!is_regular(*staged) || !digest_is(*staged, change.sha256)) return std::unexpected("源码新文件哈希不匹配。");
            std::error_code ec;
            needed += stdfs::file_size(*staged, ec);
            if (ec) return std::unexpected(code_text(ec));
        }
        if (change.action != "add") {
            std::error_code ec;
            needed += stdfs::file_size(source_root / change.path, ec);
            if (ec) return std::unexpected(code_text(ec));
        }
    }
    needed += kSpaceMargin;
    auto tree_space = ops.available(source_root);
    if (!tree_space) return std::unexpected(tree_space.error());
    if (*tree_space < needed) return std::unexpected("磁盘空间不足。");
    if (!backup_dir.has_parent_path() || backup_dir.parent_path() == backup_dir) return std::unexpected("备份路径无效");
    auto backup_space = ops.available(backup_dir.parent_path());
    if (!backup_space) return std::unexpected(backup_space.error());
    if (*backup_space < needed) return std::unexpected("备份磁盘空间不足。");

    // C: backup and marker.
    if (auto made = make_one_dir(backup_dir); !made)
        return std::unexpected(text::fill("无法创建独立备份：{}", made.error()));
    const stdfs::path files_dir = backup_dir / "files";
    if (auto made = make_one_dir(files_dir); !made) return made;
    for (const SourceFileChange& change : patch.files) {
        if (change.action == "add") continue;
        const stdfs::path copy = files_dir / change.path;
        if (auto parents = make_parents(copy.parent_path()); !parents) return parents;
        if (auto copied = copy_over(source_root / change.path, copy); !copied) return copied;
        if (!digest_is(copy, change.baseSha256)) return std::unexpected("备份校验失败，原文件未修改。");
    }
    const std::string patch_text = json_record::to_text(patch);
    if (auto written = fs::write_file(backup_dir / "transaction.json", patch_text); !written)
        return std::unexpected(written.error().display());
    const std::string backup_text = backup_dir.string();
    if (!text::is_valid_utf8(backup_text)) return std::unexpected("备份路径无效");
    nlohmann::ordered_json record;
    record["backup"] = backup_text;
    record["patch"] = json_record::to_ordered(patch);
    if (auto written = fs::write_file(*marker, json_record::dump(record)); !written)
        return std::unexpected(written.error().display());
    // The marker is on disk before the first change is, as every change will be, so that a crash
    // half-way always leaves the tree marked as interrupted. One that cannot be made durable is taken
    // back: nothing has changed yet.
    auto durable = ops.sync(*marker);
    if (durable) durable = ops.sync(source_root);
    if (!durable) {
        ::unlink(marker->c_str());
        return durable;
    }

    // D: apply, recording each change before it touches the tree.
    std::vector<const SourceFileChange*> applied;
    auto apply = [&]() -> Result<void> {
        for (const SourceFileChange& change : patch.files) {
            auto live = confined(source_root, change.path);
            if (!live) return std::unexpected(live.error());
            if (change.action == "add") {
                if (exists_at(*live)) return std::unexpected("新增文件发生冲突。");
            } else if (!digest_is(*live, change.baseSha256)) {
                return std::unexpected("文件在更新过程中被修改。");
            }
            applied.push_back(&change);
            if (change.action == "delete") {
                if (auto removed = ops.remove(*live); !removed) return removed;
                continue;
            }
            if (auto parents = make_parents(live->parent_path()); !parents) return parents;
            if (auto copied = ops.copy(payload_dir / change.path, *live); !copied) return copied;
            if (auto synced = ops.sync(*live); !synced) return synced;
            if (!digest_is(*live, change.sha256)) return std::unexpected("写入校验失败");
        }
        if (auto written = fs::write_file(backup_dir / "completed", "completed"); !written)
            return std::unexpected(written.error().display());
        return {};
    };
    if (auto done = apply(); !done) {
        if (auto undone = roll_back(source_root, files_dir, applied, ops); !undone) return undone;
        if (::unlink(marker->c_str()) != 0) return std::unexpected(errno_text(errno));
        return std::unexpected(text::fill("源码更新失败，已恢复本次修改：{}", done.error()));
    }
    if (::unlink(marker->c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace nuvra::update_files
