#include "store/sqlite_writer.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "common/lock.hpp"
#include "common/thread_pool.hpp"
#include "ipc/claim_fence.hpp"

namespace nuvra {
namespace writer_detail {
namespace {

// How long a waiting thread keeps checking before it sleeps. Waking a sleeping thread costs far more
// than a write job's own hand-over on many machines; a short spin covers the usual gap between a
// reply and the next job, and between a job's hand-over and its reply.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);

// With a single processor the thread we wait for cannot run while we spin.
const bool kSpinning = std::thread::hardware_concurrency() > 1;

template <class Ready>
bool spin_until(Ready ready) {
    if (!kSpinning) return ready();
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Reply slot

void ReplySlot::fulfil(BoxedResult result) {
    value_.emplace(std::move(result));
    state_.store(kFilled, std::memory_order_release);
    state_.notify_one();
}

void ReplySlot::close() {
    state_.store(kClosed, std::memory_order_release);
    state_.notify_one();
}

std::optional<BoxedResult> ReplySlot::wait() {
    if (!spin_until([&] { return state_.load(std::memory_order_acquire) != kEmpty; }))
        state_.wait(kEmpty, std::memory_order_acquire);
    if (state_.load(std::memory_order_acquire) != kFilled) return std::nullopt;
    return std::move(value_);
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        if (slot_) slot_->close();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

ReplySender::~ReplySender() {
    if (slot_) slot_->close();
}

void ReplySender::send(BoxedResult result) {
    if (!slot_) return;
    // A caller that has gone simply never reads the slot.
    std::exchange(slot_, nullptr)->fulfil(std::move(result));
}

// ------------------------------------------------------------------------------------------------
// Queue

void WriteQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void WriteQueue::remove_sender() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = --senders_ == 0;
    }
    if (last) ready_.notify_all();
}

bool WriteQueue::push(WriteCommand command) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        commands_.push_back(std::move(command));
        queued_.store(commands_.size(), std::memory_order_release);
    }
    ready_.notify_one();
    return true;
}

std::optional<WriteCommand> WriteQueue::pop() {
    spin_until([&] { return queued_.load(std::memory_order_acquire) != 0; });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !commands_.empty() || senders_ == 0; });
    if (commands_.empty()) return std::nullopt;
    WriteCommand command = std::move(commands_.front());
    commands_.pop_front();
    queued_.store(commands_.size(), std::memory_order_release);
    return command;
}

void WriteQueue::close() {
    std::deque<WriteCommand> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(commands_);
        queued_.store(0, std::memory_order_release);
    }
    // Dropped outside the lock: each unanswered reply slot wakes its caller with a close.
}

namespace {

// Runs one job on the writer's connection. A job that throws is answered with an error and its open
// transaction is rolled back, so the writer keeps serving and the connections stay sound.
BoxedResult run_job(StoreConnections& connections, BoxedJob& job) {
    if (connections.is_poisoned()) return std::unexpected(TaskStoreError::lock_poisoned());
    sqlite::Connection& connection = connections.writer_connection();
    try {
        BoxedResult result = job(connection);
        if (!result) connection.rollback_quietly();
        return result;
    } catch (...) {
        connection.rollback_quietly();
        return std::unexpected(
            TaskStoreError::database("write job failed: " + lock_detail::describe_current_exception()));
    }
}

void writer_loop(std::shared_ptr<WriteQueue> queue, std::shared_ptr<StoreConnections> connections) {
    set_current_thread_name(SqliteWriter::kThreadName);
    while (auto command = queue->pop()) {
        auto* message = std::get_if<JobMessage>(&*command);
        if (message == nullptr) break;  // shutdown
        try {
            message->reply.send(run_job(*connections, message->job));
        } catch (...) {
            // Nothing of the job escapes run_job; should building the reply itself fail, the
            // unanswered slot tells the caller the writer could not answer.
        }
    }
    queue->close();
}

}  // namespace
}  // namespace writer_detail

// ------------------------------------------------------------------------------------------------
// Connections

StoreConnections::StoreConnections(sqlite::Connection writer, std::vector<sqlite::Connection> readers)
    : writer_(std::move(writer)), readers_(std::move(readers)) {
    idle_readers_.reserve(readers_.size());
    for (sqlite::Connection& reader : readers_) idle_readers_.push_back(&reader);
}

sqlite::Connection& StoreConnections::borrow_reader() {
    std::unique_lock lock(pool_mutex_);
    if (waiting_readers_.empty() && !idle_readers_.empty()) {
        sqlite::Connection* connection = idle_readers_.back();
        idle_readers_.pop_back();
        return *connection;
    }
    WaitingReader waiting;
    waiting_readers_.push_back(&waiting);
    waiting.handed_over.wait(lock, [&] { return waiting.connection != nullptr; });
    return *waiting.connection;
}

void StoreConnections::return_reader(sqlite::Connection& connection) {
    std::lock_guard lock(pool_mutex_);
    if (waiting_readers_.empty()) {
        idle_readers_.push_back(&connection);
        return;
    }
    WaitingReader* next = waiting_readers_.front();
    waiting_readers_.pop_front();
    next->connection = &connection;
    // Under the lock: the waiter cannot leave (and take its condition variable with it) before this.
    next->handed_over.notify_one();
}

// ------------------------------------------------------------------------------------------------
// Handle

SqliteWriteHandle::SqliteWriteHandle(std::shared_ptr<writer_detail::WriteQueue> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
}

SqliteWriteHandle::SqliteWriteHandle(const SqliteWriteHandle& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
}

SqliteWriteHandle& SqliteWriteHandle::operator=(const SqliteWriteHandle& other) {
    if (this != &other) *this = SqliteWriteHandle(other);
    return *this;
}

SqliteWriteHandle::SqliteWriteHandle(SqliteWriteHandle&& other) noexcept : queue_(std::move(other.queue_)) {}

SqliteWriteHandle& SqliteWriteHandle::operator=(SqliteWriteHandle&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->remove_sender();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

SqliteWriteHandle::~SqliteWriteHandle() {
    if (queue_) queue_->remove_sender();
}

BoxedResult SqliteWriteHandle::send(BoxedJob job) const {
    if (!queue_) return std::unexpected(TaskStoreError::writer_stopped());
    // A write made for a call under claims is stored only while they are current: judged on the writer
    // thread, with every take-over waiting until the job has run.
    if (const auto& under = ipc::current_call_claims(); under && under->fence && !under->claims.empty()) {
        job = [under, job = std::move(job)](sqlite::Connection& connection) mutable -> BoxedResult {
            BoxedResult result = std::unexpected(TaskStoreError::writer_response_type());
            if (auto refused = under->fence->while_current(under->claims, [&] { result = job(connection); }))
                return std::unexpected(TaskStoreError::claim_refused(std::move(*refused)));
            return result;
        };
    }
    auto slot = std::make_shared<writer_detail::ReplySlot>();
    if (!queue_->push(writer_detail::JobMessage{std::move(job), writer_detail::ReplySender(slot)}))
        return std::unexpected(TaskStoreError::writer_stopped());
    auto reply = slot->wait();
    if (!reply) return std::unexpected(TaskStoreError::writer_stopped());
    return std::move(*reply);
}

// ------------------------------------------------------------------------------------------------
// Writer

SqliteWriter::SqliteWriter(std::shared_ptr<writer_detail::WriteQueue> queue) : sender_(std::move(queue)) {}

std::expected<std::unique_ptr<SqliteWriter>, TaskStoreError> SqliteWriter::start(
    std::shared_ptr<StoreConnections> connections) {
    auto queue = std::make_shared<writer_detail::WriteQueue>();
    std::unique_ptr<SqliteWriter> writer(new SqliteWriter(queue));
    try {
        writer->thread_ = std::thread(writer_detail::writer_loop, queue, std::move(connections));
    } catch (const std::system_error&) {
        return std::unexpected(TaskStoreError::writer_stopped());
    }
    return writer;
}

SqliteWriter::~SqliteWriter() {
    if (sender_.queue_) sender_.queue_->push(writer_detail::ShutdownMessage{});
    std::lock_guard lock(join_mutex_);
    if (!thread_.joinable()) return;
    // The last owner of the store may be a job's capture on the writer thread itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace nuvra
