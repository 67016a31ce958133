#include "common/thread_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra {

void set_current_thread_name(std::string_view name) {
    constexpr std::size_t kMaxBytes = 15;
    std::string cut(name.substr(0, kMaxBytes));
    // Back off to a character boundary when the cut fell inside a UTF-8 sequence.
    while (!cut.empty() && !text::is_valid_utf8(cut)) cut.pop_back();
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

namespace {

// The pool whose worker the current thread is, if any.
thread_local ThreadPool* current_pool = nullptr;
// The current thread is in a counted OutsideWait.
thread_local bool waiting_outside = false;

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t thread_count)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(thread_count, 1)) {
    try {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < max_threads_; ++i) start_worker();
    } catch (...) {
        shutdown(Shutdown::Cancel);  // the workers already started use this pool
        throw;
    }
}

ThreadPool::ThreadPool(std::string name, Elastic limits)
    : name_(std::move(name)),
      max_threads_(std::max<std::size_t>(limits.max_threads, 1)),
      max_waiting_(limits.max_waiting),
      idle_time_(limits.idle_time) {}

ThreadPool::~ThreadPool() { shutdown(Shutdown::Drain); }

// Called with the mutex held. The worker is detached: it counts itself out under the mutex as the last
// thing it does with the pool, and shutdown waits for that.
void ThreadPool::start_worker() {
    std::thread([this] { work(); }).detach();
    ++live_;
}

bool ThreadPool::start_worker_if_needed() {
    if (queue_.size() <= idle_ || live_ - waiting_ >= max_threads_) return true;
    try {
        start_worker();
        return true;
    } catch (const std::system_error& e) {
        fmt::print(stderr, "[{}] cannot start a thread: {}\n", name_, e.what());
        return false;
    }
}

bool ThreadPool::post(std::move_only_function<void()> task) {
    {
        std::unique_lock lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(task));
        if (!start_worker_if_needed() && live_ == waiting_) {
            // No worker would take it soon; it is dropped outside the lock, like a cancelled task.
            auto unrun = std::move(queue_.back());
            queue_.pop_back();
            lock.unlock();
            return false;
        }
    }
    wake_.notify_one();
    return true;
}

bool ThreadPool::begin_outside_wait() {
    std::lock_guard lock(mutex_);
    if (waiting_ >= max_waiting_) return false;
    ++waiting_;
    // The work queued behind this worker needs another one now.
    start_worker_if_needed();
    return true;
}

void ThreadPool::end_outside_wait() {
    std::lock_guard lock(mutex_);
    --waiting_;
}

ThreadPool::OutsideWait::OutsideWait() {
    ThreadPool* pool = current_pool;
    if (!pool || pool->max_waiting_ == 0 || waiting_outside) return;
    admitted_ = pool->begin_outside_wait();
    if (!admitted_) return;
    pool_ = pool;
    waiting_outside = true;
}

ThreadPool::OutsideWait::~OutsideWait() {
    if (!pool_) return;
    waiting_outside = false;
    pool_->end_outside_wait();
}

void ThreadPool::shutdown(Shutdown mode) {
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            if (mode == Shutdown::Cancel) dropped.swap(queue_);
        }
    }
    wake_.notify_all();
    // Dropped outside the lock: destroying a packaged task fulfils its future with a broken promise.
    dropped.clear();

    const std::size_t own = current_pool == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    worker_ended_.wait(lock, [&] { return live_ <= own; });
}

std::size_t ThreadPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t ThreadPool::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::size_t ThreadPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ThreadPool::work() {
    set_current_thread_name(name_);
    current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !wait_for_task(lock)) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_task(task);
        // What the task holds goes before the worker can count itself out.
        task = nullptr;
        lock.lock();
    }
    --live_;
    worker_ended_.notify_all();
}

// Waits for a task; false when the worker should end instead: the pool is closed and nothing is left to
// run, or the worker stayed idle for the pool's idle time. The idle time is real time, whatever clock the
// process has installed, since it is spent in a condition variable.
bool ThreadPool::wait_for_task(std::unique_lock<std::mutex>& lock) {
    auto const ready = [this] { return closed_ || !queue_.empty(); };
    ++idle_;
    if (idle_time_) {
        wake_.wait_for(lock, *idle_time_, ready);
    } else {
        wake_.wait(lock, ready);
    }
    --idle_;
    return !queue_.empty();
}

void ThreadPool::run_task(std::move_only_function<void()>& task) const {
    try {
        task();
    } catch (const std::exception& e) {
        fmt::print(stderr, "[{}] task failed: {}\n", name_, e.what());
    } catch (...) {
        fmt::print(stderr, "[{}] task failed: unknown exception\n", name_);
    }
}

}  // namespace nuvra
