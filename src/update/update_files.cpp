#include "update/update_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include <zip.h>

#include "common/c_handle.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "update/update_manager.hpp"

namespace nuvra::update_files {

namespace stdfs = std::filesystem;

namespace {

using Zip = CHandle<zip_t, zip_discard>;
using ZipFile = CHandle<zip_file_t, zip_fclose>;

std::string zip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The OS opens the file, so its refusal carries the OS text; libzip then reads the central directory.
Result<Zip> open_archive(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    int code = 0;
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!archive) {
        ::close(fd);
        return std::unexpected(zip_text(code));
    }
    return Zip(archive);
}

std::vector<std::string> paths_of(const std::vector<OwnedFile>& files) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const OwnedFile& file : files) paths.push_back(file.path);
    return paths;
}

struct AssetException {
    std::string_view prefix;
    std::vector<std::string_view> extensions;
};

const std::vector<AssetException>& asset_exceptions() {
    static const std::vector<AssetException> table{
        {"executors/browser/node_modules/playwright-core/lib/vite/dashboard/assets/", {"js", "css", "svg", "ttf"}},
        {"executors/browser/node_modules/playwright-core/lib/vite/recorder/assets/", {"js", "css", "svg", "ttf"}},
        {"executors/browser/node_modules/playwright-core/lib/vite/traceViewer/assets/", {"js", "css", "svg", "ttf"}},
        {"executors/memory/node_modules/openai/resources/uploads/", {"js", "mjs", "ts", "map"}},
        {"executors/memory/node_modules/openai/src/resources/uploads/", {"ts"}},
    };
    return table;
}

// The text after the last "." of the last component, unless that "." starts the component.
std::optional<std::string_view> extension_of(std::string_view path) {
    const std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return last.substr(dot + 1);
}

std::optional<std::size_t> exempt_index(std::string_view path) {
    for (const AssetException& row : asset_exceptions()) {
        if (!path.starts_with(row.prefix)) continue;
        const std::string_view rest = path.substr(row.prefix.size());
        if (rest.find('/') != std::string_view::npos) continue;
        auto extension = extension_of(rest);
        if (!extension || !text::one_of(*extension, row.extensions)) continue;
        std::string_view prefix = row.prefix;
        while (prefix.ends_with('/')) prefix.remove_suffix(1);
        return static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '/'));
    }
    return std::nullopt;
}

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

Result<void> check_client_file(const OwnedFile& file) {
    if (auto safe = update_manager::safe_relative(file.path); !safe) return safe;
    const auto exempt = exempt_index(file.path);
    const std::vector<std::string_view> parts = split(file.path);
    if (text::ascii_iequals(parts.front(), "node_modules")) return std::unexpected("客户端包不能包含顶层依赖目录。");
    static constexpr std::string_view kProtected[] = {
        ".git",    "data",     "logs",      "config",    "assets",      "memory",          "uploads",
        "secrets", "database", "databases", "workspaces", "credentials", "browser-profiles"};
    const std::string protected_text = text::fill("客户端清单涉及受保护路径，停止更新：{}", file.path);
    const bool memory_executor = parts.size() >= 3 && parts[0] == "executors" && parts[1] == "memory";
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::string lower = text::ascii_lower(parts[index]);
        if (lower.starts_with(".env") || lower.starts_with(".nuvra-")) return std::unexpected(protected_text);
        const bool is_exempt = (index == 1 && memory_executor) || (exempt && *exempt == index);
        if (!is_exempt && text::one_of(lower, kProtected)) return std::unexpected(protected_text);
    }
    if (auto extension = extension_of(file.path)) {
        static constexpr std::string_view kSecret[] = {"db", "pem", "key", "pfx", "p12", "sqlite", "sqlite3"};
        if (text::is_valid_utf8(*extension) && text::one_of(text::ascii_lower(*extension), kSecret) &&
            file.path != "runtime/python/Lib/site-packages/certifi/cacert.pem")
            return std::unexpected("客户端包不能包含密钥或数据库文件。");
    }
    if (!update_manager::is_sha256_hex(file.sha256) || text::ascii_iequals(file.path, kInventoryName))
        return std::unexpected("程序文件清单哈希或路径无效。");
    return {};
}

Result<void> check_client_inventory(const Inventory& inventory) {
    if (auto unique = validate_unique(paths_of(inventory.files)); !unique) return unique;
    for (const OwnedFile& file : inventory.files) {
        if (auto checked = check_client_file(file); !checked) return checked;
    }
    return {};
}

bool is_link_mode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    return S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

// Writes one entry into a new file at `target`, hashing and counting on the way.
Result<void> write_entry(zip_t* archive, zip_uint64_t index, std::uint64_t declared, const stdfs::path& target,
                         std::string_view expected_sha256) {
    ZipFile entry(zip_fopen_index(archive, index, 0));
    if (!entry) return std::unexpected(std::string(zip_strerror(archive)));
    if (auto parents = create_dir_all(target.parent_path()); !parents)
        return std::unexpected(parents.error().display());
    fs::Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return std::unexpected(errno_text(errno));

    crypto::Sha256 digest;
    std::uint64_t count = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // The reader's own size and checksum checks fire at the end of the data; they find what the
            // count and the digest below would, and answer with the same text.
            const int code = zip_error_code_zip(zip_file_get_error(entry.get()));
            if (code == ZIP_ER_INCONS || code == ZIP_ER_CRC) return std::unexpected("解压文件校验失败。");
            return std::unexpected(std::string(zip_file_strerror(entry.get())));
        }
        if (got == 0) break;
        const auto length = static_cast<std::uint64_t>(got);
        if (count + length < count) return std::unexpected("解压大小溢出");
        count += length;
        if (count > kMaxExtractedBytes || count > declared) return std::unexpected("解压大小异常");
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(length));
        digest.update(chunk);
        for (std::string_view rest = chunk; !rest.empty();) {
            const ssize_t wrote = ::write(out.get(), rest.data(), rest.size());
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_text(errno));
            }
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }
    if (::fsync(out.get()) != 0) return std::unexpected(errno_text(errno));
    if (count != declared || !text::ascii_iequals(digest.finish_hex(), expected_sha256))
        return std::unexpected("解压文件校验失败。");
    if (out.close() != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

Result<void> reject_link(const stdfs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(errno_text(errno));
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected("更新路径包含符号链接。");
    return {};
}

Result<stdfs::path> confined(const stdfs::path& root, std::string_view relative) {
    if (auto safe = update_manager::safe_relative(relative); !safe) return std::unexpected(safe.error());
    // The system would read the root only up to the NUL, and so patch another tree.
    if (fs::holds_nul(root.native())) return std::unexpected(errno_text(EINVAL));
    for (stdfs::path ancestor = root;; ancestor = ancestor.parent_path()) {
        if (auto checked = reject_link(ancestor); !checked) return std::unexpected(checked.error());
        if (ancestor == ancestor.parent_path() || ancestor.empty()) break;
    }
    stdfs::path joined = root;
    if (auto checked = reject_link(joined); !checked) return std::unexpected(checked.error());
    for (std::string_view part : split(relative)) {
        joined /= std::string(part);
        if (auto checked = reject_link(joined); !checked) return std::unexpected(checked.error());
    }
    return joined;
}

Result<void> validate_unique(const std::vector<std::string>& paths) {
    std::set<std::string> seen;
    for (const std::string& path : paths) {
        if (auto safe = update_manager::safe_relative(path); !safe) return safe;
        if (!seen.insert(text::to_lower(path)).second) return std::unexpected("更新包含重复或大小写冲突路径。");
    }
    for (const std::string& path : seen) {
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (seen.contains(path.substr(0, slash))) return std::unexpected("更新包含文件与目录冲突。");
        }
    }
    return {};
}

Result<PackageInventory> read_inventory(const stdfs::path& package) {
    auto archive = open_archive(package);
    if (!archive) return std::unexpected(archive.error());
    const zip_int64_t index = zip_name_locate(archive->get(), std::string(kInventoryName).c_str(), ZIP_FL_ENC_RAW);
    zip_stat_t info;
    if (index < 0 || zip_stat_index(archive->get(), static_cast<zip_uint64_t>(index), 0, &info) != 0)
        return std::unexpected("客户端升级包缺少程序文件清单。");
    ZipFile entry(zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) return std::unexpected("客户端升级包缺少程序文件清单。");
    if ((info.valid & ZIP_STAT_SIZE) && info.size > kMaxInventoryBytes) return std::unexpected("程序文件清单过大。");

    std::string raw;
    std::vector<char> buffer(64 * 1024);
    while (raw.size() <= kMaxInventoryBytes) {
        const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(std::string(zip_file_strerror(entry.get())));
        if (got == 0) break;
        raw.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(got), kMaxInventoryBytes + 1 - raw.size()));
    }
    if (raw.size() > kMaxInventoryBytes) return std::unexpected("程序文件清单解压超限。");

    auto inventory = json_record::from_text<Inventory>(raw);
    if (!inventory) return std::unexpected("程序文件清单无效。");
    if (auto unique = validate_unique(paths_of(inventory->files)); !unique) return std::unexpected(unique.error());
    for (const OwnedFile& file : inventory->files) {
        if (!update_manager::is_sha256_hex(file.sha256) || file.path == kInventoryName)
            return std::unexpected("程序文件清单哈希无效。");
    }
    return PackageInventory{std::move(*inventory), std::move(raw)};
}

Result<void> validate_client_inventories(const Inventory& installed, const Inventory& package) {
    if (auto checked = check_client_inventory(installed); !checked) return checked;
    return check_client_inventory(package);
}

Result<void> extract(const stdfs::path& archive, const stdfs::path& root, const std::vector<OwnedFile>& expected) {
    return extract_with_progress(archive, root, expected, [](std::uint64_t, std::uint64_t) {});
}

Result<void> extract_with_progress(const stdfs::path& archive_path, const stdfs::path& root,
                                   const std::vector<OwnedFile>& expected, const Progress& progress) {
    if (auto unique = validate_unique(paths_of(expected)); !unique) return unique;
    std::map<std::string, const OwnedFile*, std::less<>> listed;
    for (const OwnedFile& file : expected) listed.emplace(file.path, &file);

    auto archive = open_archive(archive_path);
    if (!archive) return std::unexpected(archive.error());
    zip_t* zip = archive->get();
    const zip_int64_t entries = zip_get_num_entries(zip, 0);
    if (entries < 0) return std::unexpected(std::string(zip_strerror(zip)));
    const auto total = static_cast<std::uint64_t>(entries);
    if (total > kMaxEntries) return std::unexpected("更新包文件过多。");

    std::set<std::string> seen;
    std::set<std::string, std::less<>> extracted;
    std::uint64_t declared_total = 0;
    for (std::uint64_t index = 0; index < total; ++index) {
        progress(index, total);
        zip_stat_t info;
        if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &info) != 0 || !(info.valid & ZIP_STAT_NAME))
            return std::unexpected(std::string(zip_strerror(zip)));
        std::string name = info.name;
        const bool directory = name.ends_with('/');
        while (name.ends_with('/')) name.pop_back();
        if (auto safe = update_manager::safe_relative(name); !safe) return safe;
        if (!seen.insert(text::to_lower(name)).second) return std::unexpected("ZIP 包存在重复路径。");
        if (is_link_mode(zip, index)) return std::unexpected("ZIP 包不得包含链接。");
        if (directory) continue;
        const auto found = listed.find(name);
        if (found == listed.end()) return std::unexpected("ZIP 包含清单外文件。");
        const std::uint64_t declared = (info.valid & ZIP_STAT_SIZE) ? info.size : 0;
        if (declared_total + declared < declared_total) return std::unexpected("解压大小溢出");
        declared_total += declared;
        if (declared_total > kMaxExtractedBytes) return std::unexpected("更新包解压体积超限。");
        auto target = confined(root, name);
        if (!target) return std::unexpected(target.error());
        if (auto written = write_entry(zip, index, declared, *target, found->second->sha256); !written)
            return written;
        extracted.insert(name);
    }
    progress(expected.size(), expected.size());
    for (const OwnedFile& file : expected) {
        if (!extracted.contains(file.path)) return std::unexpected(text::fill("包中缺少文件：{}", file.path));
    }
    return {};
}

}  // namespace nuvra::update_files
