#include "common/mounts.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/fs.hpp"

namespace nuvra::mounts {

namespace stdfs = std::filesystem;

namespace {

// The kernel file systems by the name the mount table gives them, with the magic number statfs reports
// for them (0: none of their own; devtmpfs reports tmpfs's).
struct KernelType {
    std::string_view name;
    unsigned long magic;
};
constexpr std::array<KernelType, 28> kKernelTypes{{
    {"proc", 0x9fa0},           {"sysfs", 0x62656572},      {"devtmpfs", 0},          {"devpts", 0x1cd1},
    {"cgroup", 0x27e0eb},       {"cgroup2", 0x63677270},    {"debugfs", 0x64626720},  {"tracefs", 0x74726163},
    {"securityfs", 0x73636673}, {"selinuxfs", 0xf97cff8c},  {"smackfs", 0x43415d53},  {"apparmorfs", 0x5a3c69f0},
    {"pstore", 0x6165676c},     {"efivarfs", 0xde5e81e4},   {"hugetlbfs", 0x958458f6}, {"bpf", 0xcafe4a11},
    {"binfmt_misc", 0x42494e4d}, {"binder", 0x6c6f6f70},    {"nsfs", 0x6e736673},     {"resctrl", 0x7655821},
    {"configfs", 0x62656570},   {"mqueue", 0x19800202},     {"fusectl", 0x65735543},  {"rpc_pipefs", 0x67596969},
    {"nfsd", 0x6e667364},       {"xenfs", 0xabba1974},      {"usbfs", 0x9fa2},        {"openpromfs", 0x9fa1},
}};

bool is_kernel_type(std::string_view name) {
    return std::ranges::any_of(kKernelTypes, [&](const KernelType& type) { return type.name == name; });
}

struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    stdfs::path mount_point;
    std::string type;
};

// A mount point as the table writes it: space, tab, newline and backslash as three octal digits.
std::string unescape_mount_point(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
            if (octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": device, mount point, and the type
// after the separator that ends the optional fields.
std::optional<MountEntry> parse_mount_line(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    if (fields.size() < 7) return std::nullopt;
    MountEntry entry;
    if (std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &entry.major, &entry.minor) != 2) return std::nullopt;
    entry.mount_point = unescape_mount_point(fields[4]);
    for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
        if (fields[i] != "-") continue;
        entry.type = std::string(fields[i + 1]);
        return entry;
    }
    return std::nullopt;
}

std::optional<std::vector<MountEntry>> mount_table() {
    auto text = fs::read_file("/proc/self/mountinfo");
    if (!text) return std::nullopt;
    std::vector<MountEntry> entries;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (auto entry = parse_mount_line(rest.substr(0, end))) entries.push_back(std::move(*entry));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return entries;
}

}  // namespace

std::optional<std::string> kernel_file_system_type(int fd) {
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0) return std::nullopt;
    const auto magic = static_cast<unsigned long>(volume.f_type);
    for (const KernelType& type : kKernelTypes)
        if (type.magic != 0 && type.magic == magic) return std::string(type.name);
    // Only the table tells devtmpfs from an ordinary tmpfs.
    if (magic != TMPFS_MAGIC) return std::nullopt;
    struct stat own {};
    if (::fstat(fd, &own) != 0) return std::nullopt;
    const auto table = mount_table();
    if (!table) return std::nullopt;
    for (const MountEntry& entry : *table)
        if (entry.major == ::major(own.st_dev) && entry.minor == ::minor(own.st_dev) && is_kernel_type(entry.type))
            return entry.type;
    return std::nullopt;
}

std::optional<KernelFileSystem> kernel_file_system_below(const stdfs::path& path) {
    const auto table = mount_table();
    if (!table) return std::nullopt;
    for (const MountEntry& entry : *table)
        if (is_kernel_type(entry.type) && fs::is_inside(entry.mount_point, path))
            return KernelFileSystem{entry.mount_point, entry.type, true};
    return std::nullopt;
}

std::optional<KernelFileSystem> kernel_file_system(const stdfs::path& path) {
    const fs::Descriptor opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (opened.get() >= 0) {
        if (auto type = kernel_file_system_type(opened.get())) return KernelFileSystem{path, std::move(*type)};
    }
    return kernel_file_system_below(path);
}

}  // namespace nuvra::mounts
