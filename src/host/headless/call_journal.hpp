#pragma once

// What the program knows of the pages' calls across a restart. The call ledger (call_ledger.hpp) notes
// here that a call which may not run twice has started, before its body runs, and how it ended; the
// program started again reads it back, so that a page whose call was cut by the restart learns that the
// call ran (or was running when the program stopped) before, and it is never run again blind.
//
// One line per fact, each appended with one write and no flush to disk: a process killed with SIGKILL
// leaves every line written before it (only a power cut may lose the last ones). The file is written anew
// with its newest facts once it grows past its bound, and once at start with the facts of the runs before.
// What is left out then is said in two bounded forms, so that a call left out is never taken for one that
// never started: per load, the highest number of its calls left out; and the horizon, a time at or before
// which every load (by the time its id carries, CallId::load_ms) may have had calls left out.
//
//   H <milliseconds>        the horizon (the first line)
//   F <page>.<load> <n>     calls of this load numbered up to n may have started, and are not noted
//   S <call id> <command>   the call started
//   E <call id> <s|f|n>     it ended: succeeded, failed, or never ran (refused before its body)
//
// The file is written under a new name and renamed into place, and then written through the descriptor
// that wrote it, never opened by its name again; a file found in its place that is not this user's
// regular file (a link, a pipe, a folder) is neither read, followed nor waited on. When the runs before
// left no journal to be trusted (none, such a file, a damaged one), what they did is unknown: the horizon
// is this start's time. A journal that can no longer be kept is removed, so that the next start does not
// take a journal that misses calls for a whole one.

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
    // What the runs before may have started besides the calls earlier() knows: every call of a load made
    // at or before horizon(), and the calls of each load in forgotten() ("<page>.<load>") numbered up to
    // its number.
    std::int64_t horizon() const { return horizon_; }
    const std::unordered_map<std::string, std::uint64_t>& forgotten() const { return forgotten_; }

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
    std::unordered_map<std::string, std::uint64_t> forgotten_;
    std::int64_t horizon_ = 0;
    std::mutex mutex_;
    fs::Descriptor file_;
    std::size_t bytes_ = 0;
};

}  // namespace nuvra::host
