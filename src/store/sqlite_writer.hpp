#pragma once

// The single database writer: one thread that takes write jobs from an unbounded queue and runs them
// one after another on the writer's own connection. The thread that asks for a write blocks until its
// job's result comes back; reads never pass through here (they borrow a read connection on their own
// thread).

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
#include <vector>

#include "common/lock.hpp"
#include "store/sqlite.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

// The store's connections, all on one database file in WAL mode: the writer's own read-write
// connection, and a small pool of query-only connections that reads borrow one query at a time. With
// WAL each connection reads its own snapshot, so a read never waits for a write job and a write job
// never waits for a read.
//
// One poisoned flag covers them all: a read that throws poisons every connection, and every later
// holder is refused. A write job that throws is the writer's own business (see SqliteWriter).
class StoreConnections {
public:
    StoreConnections(sqlite::Connection writer, std::vector<sqlite::Connection> readers);

    // Runs `fn(sqlite::Connection&)` on a borrowed read connection. When every connection is lent out,
    // callers wait for one in the order they came.
    template <class Fn>
    auto with_pooled_reader(Fn&& fn) {
        sqlite::Connection& connection = borrow_reader();
        auto outcome = lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn), connection);
        if (!outcome && outcome.error().by_this_call) connection.rollback_quietly();
        return_reader(connection);
        return outcome;
    }

    // The writer's connection; only the writer thread uses it, and only while is_poisoned() is false.
    sqlite::Connection& writer_connection() { return writer_; }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    // A caller queued for a read connection; the returning reader hands its connection over directly.
    struct WaitingReader {
        std::condition_variable handed_over;
        sqlite::Connection* connection = nullptr;
    };

    sqlite::Connection& borrow_reader();
    void return_reader(sqlite::Connection& connection);

    std::atomic<bool> poisoned_{false};
    // Declared before the readers so it closes last and checkpoints the write-ahead log on its way out.
    sqlite::Connection writer_;
    std::vector<sqlite::Connection> readers_;
    std::mutex pool_mutex_;
    std::vector<sqlite::Connection*> idle_readers_;
    std::deque<WaitingReader*> waiting_readers_;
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
//
// A job that throws is answered "write job failed: …" as a database error, with its open transaction
// rolled back, and the writer goes on serving. A job found behind a poisoned flag is answered
// LockPoisoned without running.
class SqliteWriter {
public:
    // Spawns the thread; a thread that cannot be spawned gives WriterStopped.
    static std::expected<std::unique_ptr<SqliteWriter>, TaskStoreError> start(
        std::shared_ptr<StoreConnections> connections);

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
