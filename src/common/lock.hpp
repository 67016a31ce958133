#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace nuvra {

// The lock's data may be half-updated: a holder threw while holding it. Components turn this into
// their own "… lock is poisoned" error.
struct Poisoned {
    // True when the function given to this very call threw (and poisoned the lock); false when the
    // lock was already poisoned and the function did not run.
    bool by_this_call = false;
    // The escaping exception's what(), when this call poisoned the lock.
    std::string cause;

    std::string display() const { return "lock is poisoned"; }
};

namespace lock_detail {

inline std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs `fn(args...)`; an exception escaping it marks `poisoned` and comes back as Poisoned.
template <typename Fn, typename... Args>
auto run_guarded(std::atomic<bool>& poisoned, Fn&& fn, Args&... args)
    -> std::expected<std::invoke_result_t<Fn, Args&...>, Poisoned> {
    using R = std::invoke_result_t<Fn, Args&...>;
    if (poisoned.load(std::memory_order_acquire)) return std::unexpected(Poisoned{});
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(std::forward<Fn>(fn), args...);
            return {};
        } else {
            return std::invoke(std::forward<Fn>(fn), args...);
        }
    } catch (...) {
        poisoned.store(true, std::memory_order_release);
        return std::unexpected(Poisoned{true, describe_current_exception()});
    }
}

}  // namespace lock_detail

// A value behind a mutex, reached only through with_lock, which returns std::expected<R, Poisoned> for a
// function returning R (return values, not references into the guarded value). Once a holder throws, the lock
// stays poisoned: every later call returns Poisoned without running its function, until clear_poison().
template <typename T>
class Guarded {
  public:
    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    template <typename Fn>
    auto with_lock(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn), value_);
    }

    template <typename Fn>
    auto with_lock(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn), value_);
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

  private:
    mutable std::mutex mutex_;
    mutable std::atomic<bool> poisoned_{false};
    T value_;
};

// A plain mutex with the same poisoning, for locks that guard a procedure rather than data.
template <>
class Guarded<void> {
  public:
    template <typename Fn>
    auto with_lock(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// Reader-writer form: many readers or one writer. A throw from either kind of holder poisons it.
template <typename T>
class SharedGuarded {
  public:
    template <typename... Args>
    explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    template <typename Fn>
    auto with_read(Fn&& fn) const {
        std::shared_lock lock(mutex_);
        return lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn), value_);
    }

    template <typename Fn>
    auto with_write(Fn&& fn) {
        std::unique_lock lock(mutex_);
        return lock_detail::run_guarded(poisoned_, std::forward<Fn>(fn), value_);
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

  private:
    mutable std::shared_mutex mutex_;
    mutable std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace nuvra
