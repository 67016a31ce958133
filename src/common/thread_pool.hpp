#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvra {

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut (never mid-character).
// Failure to set the name is ignored.
void set_current_thread_name(std::string_view name);

// A fixed set of worker threads taking tasks from one queue in submission order.
class ThreadPool {
  public:
    enum class Shutdown {
        Drain,   // run every queued task, then stop
        Cancel,  // drop the tasks not yet started (their futures report a broken promise), then stop
    };

    // Starts `thread_count` workers (at least one), each named `name`.
    ThreadPool(std::string name, std::size_t thread_count);
    // Shuts down with Drain unless already shut down. Must not run on one of the pool's own workers.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`; an exception escaping it is written to standard error with the pool's name.
    // Returns false, without running it, once the pool is shut down.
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
    // from one of the pool's own tasks it waits for the other workers only; the destructor joins the last.
    void shutdown(Shutdown mode = Shutdown::Drain);

    const std::string& name() const { return name_; }
    std::size_t thread_count() const { return workers_.size(); }
    // Tasks queued and not yet started.
    std::size_t queued() const;

  private:
    void work();
    void run_task(std::move_only_function<void()>& task) const;

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    bool closed_ = false;
    std::vector<std::thread> workers_;
    std::mutex join_mutex_;
};

}  // namespace nuvra
