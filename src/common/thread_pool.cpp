#include "common/thread_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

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

ThreadPool::ThreadPool(std::string name, std::size_t thread_count) : name_(std::move(name)) {
    thread_count = std::max<std::size_t>(thread_count, 1);
    workers_.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    shutdown(Shutdown::Drain);
    // Only a worker destroying its own pool is left unjoined; joining itself would throw.
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.detach();
    }
}

bool ThreadPool::post(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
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

    std::lock_guard join_lock(join_mutex_);
    auto const self = std::this_thread::get_id();
    for (auto& worker : workers_) {
        if (worker.joinable() && worker.get_id() != self) worker.join();
    }
}

std::size_t ThreadPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ThreadPool::work() {
    set_current_thread_name(name_);
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        run_task(task);
    }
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
