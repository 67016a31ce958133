#pragma once

// The single database writer: one thread that takes write jobs from an unbounded queue and runs them
// one after another on the store's one connection. The thread that asks for a write blocks until its
// job's result comes back; reads never pass through here (they lock the connection on their own thread).

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/lock.hpp"
#include "store/sqlite.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

// The one connection, shared by the store (reads) and the writer thread (jobs). A holder that throws
// while it holds the lock poisons it, and every later holder is refused.
//
// Readers go first: the writer does not take the lock for its next job while a reader is waiting, so
// a read waits for at most the job in progress, however long the write queue is.
class SharedConnection {
public:
    explicit SharedConnection(sqlite::Connection connection) : connection_(std::move(connection)) {}

    template <class Fn>
    auto with_read(Fn&& fn) {
        waiting_readers_.fetch_add(1, std::memory_order_acq_rel);
        std::unique_lock lock(mutex_);
        waiting_readers_.fetch_sub(1, std::memory_order_acq_rel);
        return lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn), connection_);
    }

    template <class Fn>
    auto with_write(Fn&& fn) {
        while (waiting_readers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        std::unique_lock lock(mutex_);
        return lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn), connection_);
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::atomic<std::uint32_t> waiting_readers_{0};
    sqlite::Connection connection_;
};

// A job's result with its type erased; the box records the type of the value it holds.
using BoxedResult = std::expected<std::any, TaskStoreError>;
// A one-shot job: takes the connection for exclusive use and returns its boxed result.
using BoxedJob = std::move_only_function<BoxedResult(sqlite::Connection&)>;

// What a job that returns nothing puts in its box.
struct NoValue {};

namespace writer_detail {

// One reply, handed from the writer thread to the caller that waits for it.
class ReplySlot {
public:
    void fulfil(BoxedResult result);
    // The writer dropped the job without answering.
    void close();
    // Blocks until the reply or the close; nothing when closed without a reply.
    std::optional<BoxedResult> wait();

private:
    enum : std::uint32_t { kEmpty, kFilled, kClosed };
    std::atomic<std::uint32_t> state_{kEmpty};
    std::optional<BoxedResult> value_;
};

// The writer's end of a reply slot: closes the slot when dropped unanswered.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept;
    ~ReplySender();
    void send(BoxedResult result);

private:
    std::shared_ptr<ReplySlot> slot_;
};

struct JobMessage {
    BoxedJob job;
    ReplySender reply;
};
struct ShutdownMessage {};
using WriteCommand = std::variant<JobMessage, ShutdownMessage>;

// First-in first-out, unbounded, never blocks a sender. Closed for good once the writer thread ends;
// the receiver learns that every sender has gone once the queue is also empty.
class WriteQueue {
public:
    void add_sender();
    void remove_sender();
    // False (and the command dropped) once the queue is closed.
    bool push(WriteCommand command);
    // Waits for the next command; nothing when every sender has gone and nothing is queued.
    std::optional<WriteCommand> pop();
    // Refuses later commands and drops the queued ones (their callers see a closed reply slot).
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<std::size_t> queued_{0};  // commands_.size(), readable without the lock
    std::deque<WriteCommand> commands_;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

template <class R>
struct JobResultTraits;
template <class T>
struct JobResultTraits<std::expected<T, TaskStoreError>> {
    using Value = T;
};

}  // namespace writer_detail

// A sending end of the writer queue. Copies are cheap and each one keeps the queue open; any thread
// may use one.
class SqliteWriteHandle {
public:
    SqliteWriteHandle(const SqliteWriteHandle& other);
    SqliteWriteHandle& operator=(const SqliteWriteHandle& other);
    SqliteWriteHandle(SqliteWriteHandle&& other) noexcept;
    SqliteWriteHandle& operator=(SqliteWriteHandle&& other) noexcept;
    ~SqliteWriteHandle();

    // Runs `job` — a callable taking `sqlite::Connection&` and returning std::expected<T, TaskStoreError> —
    // on the writer thread and returns its result. A job that changes several rows opens and ends its
    // own transaction; the writer opens none.
    template <class Job>
    auto execute(Job&& job) const -> std::invoke_result_t<Job&, sqlite::Connection&> {
        using Result = std::invoke_result_t<Job&, sqlite::Connection&>;
        using T = typename writer_detail::JobResultTraits<Result>::Value;
        return execute_boxed<T>([job = std::forward<Job>(job)](sqlite::Connection& connection) mutable -> BoxedResult {
            auto result = job(connection);
            if (!result) return std::unexpected(std::move(result.error()));
            if constexpr (std::is_void_v<T>) {
                return std::any(NoValue{});
            } else {
                return std::any(std::move(*result));
            }
        });
    }

    // Runs an already boxed job; its box must hold exactly a T (NoValue for void), else the reply is
    // WriterResponseType.
    template <class T>
    std::expected<T, TaskStoreError> execute_boxed(BoxedJob job) const {
        BoxedResult reply = send(std::move(job));
        if (!reply) return std::unexpected(std::move(reply.error()));
        using Stored = std::conditional_t<std::is_void_v<T>, NoValue, T>;
        auto* value = std::any_cast<Stored>(&*reply);
        if (value == nullptr) return std::unexpected(TaskStoreError::writer_response_type());
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*value);
        }
    }

private:
    friend class SqliteWriter;
    explicit SqliteWriteHandle(std::shared_ptr<writer_detail::WriteQueue> queue);
    BoxedResult send(BoxedJob job) const;

    std::shared_ptr<writer_detail::WriteQueue> queue_;
};

// Owns the writer thread. Dropping it puts the shutdown message on the queue and waits for the thread;
// jobs queued behind the shutdown are never run and their callers get WriterStopped.
class SqliteWriter {
public:
    // Spawns the thread; a thread that cannot be spawned gives WriterStopped.
    static std::expected<std::unique_ptr<SqliteWriter>, TaskStoreError> start(
        std::shared_ptr<SharedConnection> connection);

    SqliteWriter(const SqliteWriter&) = delete;
    SqliteWriter& operator=(const SqliteWriter&) = delete;
    ~SqliteWriter();

    template <class Job>
    auto execute(Job&& job) const {
        return sender_.execute(std::forward<Job>(job));
    }

    // A handle for components that run their own jobs on the writer.
    SqliteWriteHandle handle() const { return sender_; }

    // Linux keeps at most 15 bytes of a thread name, so the thread shows as "nuvra-sqlite-wr".
    static constexpr std::string_view kThreadName = "nuvra-sqlite-writer";

private:
    explicit SqliteWriter(std::shared_ptr<writer_detail::WriteQueue> queue);

    SqliteWriteHandle sender_;
    std::mutex join_mutex_;
    std::thread thread_;
};

}  // namespace nuvra
