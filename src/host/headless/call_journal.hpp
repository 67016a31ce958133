#pragma once

// What the program knows of the pages' calls across a restart. The call ledger (call_ledger.hpp) notes
// here that a call which may not run twice has started, before its body runs, and how it ended; the
// program started again reads it back, so that a page whose call was cut by the restart learns that the
// call ran (or was running when the program stopped) before, and it is never run again blind.
//
// One line per fact, each appended with one write and no flush to disk: a process killed with SIGKILL
// leaves every line written before it (only a power cut may lose the last ones). The file is written anew
// with its newest facts once it grows past its bound, and once at start with the facts of the runs before.
//
//   S <call id> <command>   the call started
//   E <call id> <s|f|n>     it ended: succeeded, failed, or never ran (refused before its body)
//
// What the journal holds is only ever taken as what it says: a call it names ran, or was running. Its
// silence says nothing: a call of an earlier run it does not name is never taken for one that did not
// start (call_ledger.hpp), whatever became of the file (left out when it was written anew, unwritable for
// a run, lost to a full disk, an older copy in its place).
//
// The file is written under a new name and renamed into place, and then written through the descriptor
// that wrote it, never opened by its name again; a file found in its place that is not this user's
// regular file (a link, a pipe, a folder) is neither read, followed nor waited on. A journal that can no
// longer be kept is removed where it can be, so that the next start does not say of a call that ended
// since that it was running when the program stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/fs.hpp"

namespace nuvra::host {

class CallJournal {
  public:
    enum class Outcome : char { Succeeded = 's', Failed = 'f', NotRun = 'n' };

    // What the runs before this one wrote of a call: its command and how it ended (nothing: it was still
    // running when the program stopped).
    struct Earlier {
        std::string name;
        std::optional<Outcome> outcome;
    };

    // The file's bound: past it, the file is written anew with its newest facts, half of it at most.
    static constexpr std::size_t kMaxBytes = 1 << 20;
    // "<data root>/config/headless-calls"
    static constexpr std::string_view kFileName = "headless-calls";

    // The journal at `path`: what it holds becomes what the runs before left, and the file is written anew
    // with it. An error when it cannot be written.
    static std::expected<std::unique_ptr<CallJournal>, std::string> open(const std::filesystem::path& path,
                                                                         std::size_t max_bytes = kMaxBytes);

    // A command name the journal can hold: 1 to 64 of the characters command names use.
    static bool holds_name(std::string_view name);

    // What the runs before wrote of the call `id`, or nothing.
    const Earlier* earlier(std::string_view id) const;

    void started(std::string_view id, std::string_view name);
    void ended(std::string_view id, Outcome outcome);

  private:
    CallJournal(std::filesystem::path path, std::size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
    // Writes the file anew with `text` under a new name renamed into place; the next lines go to it.
    std::expected<void, std::string> rewrite(std::string_view text);
    void append(const std::string& line);
    // The journal can no longer be kept: no more is noted, and the file is removed.
    void give_up();

    std::filesystem::path path_;
    std::size_t max_bytes_;
    // Read once at start, never changed after.
    std::unordered_map<std::string, Earlier> earlier_;
    std::mutex mutex_;
    fs::Descriptor file_;
    std::size_t bytes_ = 0;
};

}  // namespace nuvra::host
