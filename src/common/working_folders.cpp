#include "common/working_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"

namespace nuvra::working_folders {

namespace {

namespace stdfs = std::filesystem;

// One noted folder as the record keeps it: its device, inode and path, one line each,
// "<device> <inode> <path in hex>", the hex keeping any byte of a name.
struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
};

std::string record_text(const std::map<std::size_t, Entry>& entries) {
    std::string text;
    for (const auto& [id, entry] : entries)
        text += fmt::format("{} {} {}\n", static_cast<unsigned long long>(entry.device),
                            static_cast<unsigned long long>(entry.inode), crypto::hex_encode(entry.path));
    return text;
}

std::vector<Entry> read_record(const std::string& text) {
    std::vector<Entry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        unsigned long long device = 0;
        unsigned long long inode = 0;
        std::string hex;
        if (!(fields >> device >> inode >> hex)) continue;
        auto path = crypto::hex_decode(hex);
        if (!path) continue;
        entries.push_back({static_cast<dev_t>(device), static_cast<ino_t>(inode),
                           std::string(path->begin(), path->end())});
    }
    return entries;
}

// The folder an earlier run noted, removed with what is in it while its name holds that very folder. Its
// path was read from the descriptor it was made through, so it holds no link: one on the way now is
// refused, and so nothing outside what the run made is ever reached.
bool remove_left(const Entry& entry) {
    const stdfs::path path(entry.path);
    if (!path.is_absolute() || !path.has_parent_path()) return false;
    const std::string name = path.filename().string();
    if (!fs::plain_name(name)) return false;
    std::vector<std::string> names;
    for (const auto& part : path.parent_path().relative_path()) names.push_back(part.string());
    const fs::Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return false;
    auto parent = fs::open_beneath(root.get(), names);
    if (!parent) return false;
    const fs::Descriptor folder(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_dev != entry.device ||
        info.st_ino != entry.inode)
        return false;
    auto made = fs::made_item(parent->get(), name, folder.get());
    if (!made) return false;
    made->all_inside = true;
    return fs::remove_made(*made).has_value();
}

// ---- what the end of the program removes, read by a signal handler

enum SlotState : int { kFree, kFilling, kNoted, kTakenByTheEnd };

struct Slot {
    std::atomic<int> state{kFree};
    int parent = -1;  // the slot's own descriptors
    int folder = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[fs::kMaxNameBytes + 1] = {};
};

constexpr std::size_t kSlots = 256;
std::array<Slot, kSlots> g_slots;

int take_slot(const fs::MadeItem& made) {
    if (made.name.size() > fs::kMaxNameBytes || made.folder.get() < 0) return -1;
    for (std::size_t index = 0; index < kSlots; ++index) {
        Slot& slot = g_slots[index];
        int free = kFree;
        if (!slot.state.compare_exchange_strong(free, kFilling)) continue;
        slot.parent = ::fcntl(made.parent.get(), F_DUPFD_CLOEXEC, 0);
        slot.folder = ::fcntl(made.folder.get(), F_DUPFD_CLOEXEC, 0);
        if (slot.parent < 0 || slot.folder < 0) {
            if (slot.parent >= 0) ::close(slot.parent);
            if (slot.folder >= 0) ::close(slot.folder);
            slot.state.store(kFree);
            return -1;
        }
        slot.device = made.device;
        slot.inode = made.inode;
        std::memcpy(slot.name, made.name.c_str(), made.name.size() + 1);
        slot.state.store(kNoted);
        return static_cast<int>(index);
    }
    return -1;
}

void free_slot(int index) {
    if (index < 0) return;
    Slot& slot = g_slots[static_cast<std::size_t>(index)];
    int noted = kNoted;
    // Taken by the end of the program: its descriptors are the end's now.
    if (!slot.state.compare_exchange_strong(noted, kFilling)) return;
    ::close(slot.parent);
    ::close(slot.folder);
    slot.parent = slot.folder = -1;
    slot.state.store(kFree);
}

bool same_folder(int parent, const char* name, dev_t device, ino_t inode) {
    struct stat info {};
    return ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
           info.st_dev == device && info.st_ino == inode;
}

// The files in the open folder `folder` removed, through it (nothing else than files is in a folder only
// its run wrote in; anything else stays, and so does the folder).
void empty_folder(int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listing < 0) return;
    alignas(8) char buffer[8192];
    // Removing while reading may hide entries from a pass: passes go on until one removes nothing.
    for (int pass = 0; pass < 8; ++pass) {
        bool removed = false;
        ::lseek(listing, 0, SEEK_SET);
        for (;;) {
            const long got = ::syscall(SYS_getdents64, listing, buffer, sizeof buffer);
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                // The kernel's records, laid out as glibc's dirent64.
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
                if (::unlinkat(listing, name, 0) == 0) removed = true;
            }
        }
        if (!removed) break;
    }
    ::close(listing);
}

// ---- the record

struct Record {
    std::mutex mutex;
    stdfs::path file;  // none until keep_record
    std::map<std::size_t, Entry> entries;
    std::size_t next_id = 1;

    void write() {
        if (file.empty()) return;
        if (entries.empty()) {
            std::error_code ignored;
            stdfs::remove(file, ignored);
            return;
        }
        if (auto written = fs::write_replacing(file, record_text(entries)); !written)
            fmt::print(stderr, "[working-folders] the record {} was not written: {}\n", file.string(),
                       written.error().display());
    }
};

Record& record() {
    // Never destroyed: a folder may be taken out of it until the very end of the process.
    static Record* const kept = new Record;
    return *kept;
}

}  // namespace

std::size_t keep_record(const std::filesystem::path& file) {
    Record& kept = record();
    std::lock_guard lock(kept.mutex);
    std::size_t removed = 0;
    if (auto text = fs::read_file(file)) {
        for (const Entry& entry : read_record(*text))
            if (remove_left(entry)) ++removed;
    }
    kept.file = file;
    kept.write();
    return removed;
}

Noted::Noted(const fs::MadeItem& made) : slot_(take_slot(made)) {
    const std::string descriptor = fmt::format("/proc/self/fd/{}", made.parent.get());
    std::string parent(4096, '\0');
    const ssize_t length = ::readlink(descriptor.c_str(), parent.data(), parent.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= parent.size()) return;
    parent.resize(static_cast<std::size_t>(length));
    Record& kept = record();
    std::lock_guard lock(kept.mutex);
    id_ = kept.next_id++;
    kept.entries[id_] = Entry{made.device, made.inode, (stdfs::path(parent) / made.name).string()};
    kept.write();
}

Noted::Noted(Noted&& other) noexcept : id_(std::exchange(other.id_, 0)), slot_(std::exchange(other.slot_, -1)) {}

Noted& Noted::operator=(Noted&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

Noted::~Noted() {
    release();
}

void Noted::release() noexcept {
    free_slot(std::exchange(slot_, -1));
    if (id_ == 0) return;
    Record& kept = record();
    try {
        std::lock_guard lock(kept.mutex);
        kept.entries.erase(std::exchange(id_, 0));
        kept.write();
    } catch (...) {
        // The record keeps it; the next start finds the folder gone.
    }
}

void remove_all_now() noexcept {
    for (Slot& slot : g_slots) {
        int noted = kNoted;
        if (!slot.state.compare_exchange_strong(noted, kTakenByTheEnd)) continue;
        if (!same_folder(slot.parent, slot.name, slot.device, slot.inode)) continue;
        empty_folder(slot.folder);
        if (same_folder(slot.parent, slot.name, slot.device, slot.inode))
            ::unlinkat(slot.parent, slot.name, AT_REMOVEDIR);
    }
}

}  // namespace nuvra::working_folders
