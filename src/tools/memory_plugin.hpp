#pragma once

// Each expert's long-term memory, kept by the memory sidecar (a Node script speaking one JSON object per
// line on its standard streams). The service starts the child on the first request, restarts it when it
// has died, and bounds every call, its wait for the child included, so a stuck sidecar can never hold an
// expert turn.
//
// The operations check their identifiers and build one request each; callers that only want memory as
// a bonus (the routers, cloud chat) go on without it when an operation fails, and store exchanges in the
// background so the turn's answer never waits for memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace nuvra {

class MemoryPluginError {
public:
    enum class Kind : std::uint8_t { InvalidArgument, Io, Process, Protocol };

    static MemoryPluginError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
    // `text` is the operating-system error's own text ("… (os error N)").
    static MemoryPluginError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static MemoryPluginError process(std::string text) { return {Kind::Process, std::move(text)}; }
    static MemoryPluginError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "invalid memory request: {}", "memory plugin I/O failed: {}", "memory plugin failed: {}" or
    // "memory plugin protocol failed: {}".
    std::string display() const;
    // The variant's name with its payload.
    std::string debug() const;

    bool operator==(const MemoryPluginError&) const = default;

private:
    MemoryPluginError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using MemoryResult = std::expected<T, MemoryPluginError>;

class ThreadPool;
struct MemoryProcess;

class MemoryPluginService {
public:
    // How long one call may take, waiting for the child included, before it fails; a child that holds
    // its request unanswered that long is killed.
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout{30'000};

    // Creates the memory directory and finds the sidecar script (modules directory first, then the
    // resource directory, then, in development builds only, the source tree) and the Node runtime.
    // Starts no process.
    static MemoryResult<std::shared_ptr<MemoryPluginService>> create(const std::filesystem::path& modules_dir,
                                                                    const std::filesystem::path& resource_dir,
                                                                    const std::filesystem::path& memory_dir);

    MemoryPluginService(const MemoryPluginService&) = delete;
    MemoryPluginService& operator=(const MemoryPluginService&) = delete;
    // Kills and reaps the held child.
    ~MemoryPluginService();

    // One request (its `action` and fields; `id` is set here) and the reply's `result`. Requests reach
    // the child one at a time. A call that gets no reply within the reply timeout, counted from its start,
    // fails with "memory sidecar did not answer within …"; so do, at once, the calls that were waiting
    // for a child that was given up as hung.
    MemoryResult<nlohmann::json> call(nlohmann::json request);

    // ---- operations

    MemoryResult<nlohmann::json> search(std::string_view user_id, std::string_view expert_id,
                                        std::optional<std::string_view> workspace_id, std::string_view query,
                                        std::uint64_t top_k);
    // Stores the exchange's summary; a low-value exchange answers {"results": [], "skipped": "low_value"}
    // and sends nothing.
    MemoryResult<nlohmann::json> remember_exchange(std::string_view user_id, std::string_view expert_id,
                                                   std::string_view user_text, std::string_view reply_text);
    MemoryResult<nlohmann::json> list(std::string_view user_id, std::string_view expert_id);
    MemoryResult<nlohmann::json> delete_memory(std::string_view user_id, std::string_view expert_id,
                                               std::string_view memory_id);
    MemoryResult<nlohmann::json> clear(std::string_view user_id, std::string_view expert_id);
    // Forgets every memory of one expert, whoever stored it.
    MemoryResult<nlohmann::json> clear_agent(std::string_view agent_id);
    MemoryResult<nlohmann::json> health();

    const std::filesystem::path& script() const { return script_; }
    const std::filesystem::path& runtime() const { return runtime_; }
    const std::filesystem::path& memory_dir() const { return memory_dir_; }

    // Tests shorten the reply bound.
    void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ = timeout; }

private:
    MemoryPluginService(std::filesystem::path script, std::filesystem::path runtime, std::filesystem::path memory_dir);

    using Deadline = std::chrono::steady_clock::time_point;

    // Starts one child; the slot is left as it is.
    MemoryResult<std::unique_ptr<MemoryProcess>> spawn() const;
    // One request line and its reply by `deadline`; the caller has claimed the slot. `budget` is the
    // whole call's, for the timeout's text.
    MemoryResult<nlohmann::json> exchange(const std::string& line, std::uint64_t id, Deadline deadline,
                                          std::chrono::milliseconds budget);
    // Gives up the held child as hung: the calls waiting for the slot fail at once, then the child is
    // killed. The caller has claimed the slot.
    void give_up_hung_child();
    // Kills and reaps the held child, if any, and empties the slot.
    void discard_child();
    // Ends the caller's claim on the slot and wakes the calls waiting for it.
    void release_slot();

    std::filesystem::path script_;
    std::filesystem::path runtime_;
    std::filesystem::path memory_dir_;
    std::atomic<std::chrono::milliseconds> reply_timeout_{kDefaultReplyTimeout};

    // The process slot is claimed by one call at a time. `slot_` belongs to the call that set
    // `slot_claimed_`; the mutex guards the claim and the count, never an exchange.
    std::mutex slot_mutex_;
    std::condition_variable slot_changed_;
    bool slot_claimed_ = false;
    // Children given up as hung so far. A call compares it with the value it saw on arrival: a change
    // means it was queued behind a hung child.
    std::uint64_t hung_children_ = 0;
    std::unique_ptr<MemoryProcess> slot_;
};

namespace memory_plugin {

// Process-wide request ids: 1, 2, 3, …
std::uint64_t next_request_id();

// Stores the exchange (`MemoryPluginService::remember_exchange`) in a task on `pool` and returns at once.
// Nobody waits for the task; its result, error or exception is dropped, as is the whole write when
// `memory` is null or the pool no longer takes work.
void remember_in_background(ThreadPool& pool, std::shared_ptr<MemoryPluginService> memory,
                            std::string user_id, std::string expert_id, std::string user_text,
                            std::string reply_text);

// ---- pure text functions

// "invalid {label}" unless `value` is 1..128 ASCII letters, digits or "-", ".", ":", "@", "_".
MemoryResult<void> validate_identifier(std::string_view label, std::string_view value);
// The words of `text`, split at runs of Unicode whitespace, joined by single spaces.
std::string compact_text(std::string_view text);
// The first `limit` characters, with "…" appended when the text was longer.
std::string truncate_chars(std::string_view text, std::size_t limit);
// The summary to remember, or nothing for a low-value exchange.
std::optional<std::string> summarize_exchange(std::string_view user_text, std::string_view reply_text);
// The summary of a memory stored in the older raw form ("用户：…\n助手：…"), or nothing.
std::optional<std::string> curate_stored_memory(std::string_view stored_text);

// The recalled-memory block for a model prompt from a search reply, or nothing when no memory is usable
// (at most five items and 6,000 characters of memory text).
std::optional<std::string> recalled_memory_context(const nlohmann::json& search_reply);
// Cleans a list reply in place: raw exchanges shown through their summary, duplicates and unusable items
// dropped.
void curate_memory_results(nlohmann::json& list_reply);

}  // namespace memory_plugin

}  // namespace nuvra
