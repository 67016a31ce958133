#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace nuvra {

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut (never mid-character).
// Failure to set the name is ignored.
void set_current_thread_name(std::string_view name);

// Worker threads taking tasks from one queue in submission order. A fixed pool starts all its workers at
// once and keeps them. An elastic pool starts a worker whenever a task would otherwise wait for one, up
// to its limit, and a worker that has found nothing to do for its idle time ends.
//
// A worker of an elastic pool that waits on something outside the process's own work (an answer from
// the network, the result of another pool, a page's event stream) says so with an OutsideWait: while it
// waits it does not count against the pool's limit, so queued work gets a worker of its own however many
// wait. At most `max_waiting` workers wait so at once; beyond that an OutsideWait is refused, and the
// caller fails at once instead of queueing behind the waits.
class ThreadPool {
  public:
    enum class Shutdown {
        Drain,   // run every queued task, then stop
        Cancel,  // drop the tasks not yet started (their futures report a broken promise), then stop
    };

    struct Elastic {
        std::size_t max_threads;  // working at once; at least one
        std::chrono::milliseconds idle_time{10'000};
        std::size_t max_waiting = 0;  // in an OutsideWait at once, on top of max_threads
    };

    // Marks the calling thread as waiting outside while it lives. On a worker of a pool that allows
    // outside waits, the worker stops counting against the pool's limit (and a queued task that no idle
    // worker takes gets a new one), unless the pool has its `max_waiting` waiting workers already: then
    // the wait is refused and the worker still counts. Anywhere else, and inside another OutsideWait, it
    // changes nothing and is admitted.
    class OutsideWait {
      public:
        OutsideWait();
        ~OutsideWait();
        OutsideWait(const OutsideWait&) = delete;
        OutsideWait& operator=(const OutsideWait&) = delete;

        // False when the pool had no room for another waiting worker.
        bool admitted() const { return admitted_; }

      private:
        ThreadPool* pool_ = nullptr;  // set while this wait is counted
        bool admitted_ = true;
    };

    // Starts `thread_count` workers (at least one), each named `name`.
    ThreadPool(std::string name, std::size_t thread_count);
    // Starts no worker until the first task; each is named `name`.
    ThreadPool(std::string name, Elastic limits);
    // Shuts down with Drain unless already shut down. Must not run on one of the pool's own workers.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`; an exception escaping it is written to standard error with the pool's name.
    // Returns false, without running it, once the pool is shut down, or when an elastic pool has no
    // worker and cannot start one.
    bool post(std::move_only_function<void()> task);

    // Queues `fn` and returns its result (or its exception) through a future. After shutdown the future
    // reports a broken promise.
    template <typename Fn>
    auto submit(Fn&& fn) -> std::future<std::invoke_result_t<std::decay_t<Fn>&>> {
        using R = std::invoke_result_t<std::decay_t<Fn>&>;
        std::packaged_task<R()> task(std::forward<Fn>(fn));
        auto future = task.get_future();
        post([task = std::move(task)]() mutable { task(); });
        return future;
    }

    // Stops taking tasks and waits for the workers to end. Idempotent; the first call's mode wins. Called
    // from one of the pool's own tasks it waits for the other workers only; the destructor waits for the
    // last.
    void shutdown(Shutdown mode = Shutdown::Drain);

    const std::string& name() const { return name_; }
    // Workers running now, waiting ones included.
    std::size_t thread_count() const;
    // Workers in an OutsideWait now.
    std::size_t waiting_count() const;
    // Tasks queued and not yet started.
    std::size_t queued() const;

  private:
    void start_worker();
    // Starts a worker when a queued task finds no idle one and the pool is below its limit; called with the
    // mutex held. False when a worker was needed but could not be started.
    bool start_worker_if_needed();
    bool begin_outside_wait();
    void end_outside_wait();
    void work();
    bool wait_for_task(std::unique_lock<std::mutex>& lock);
    void run_task(std::move_only_function<void()>& task) const;

    std::string name_;
    std::size_t max_threads_;
    std::size_t max_waiting_ = 0;
    std::optional<std::chrono::milliseconds> idle_time_;  // none: workers never end while the pool is open
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable worker_ended_;
    std::deque<std::move_only_function<void()>> queue_;
    bool closed_ = false;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace nuvra
