#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace nuvra {

std::string demangled_type_name(const std::type_info& type);

// The application state: one shared value per type, handed over at start-up and looked up by
// commands and background jobs until the process ends.
class AppState {
public:
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState() { clear(); }

    // Adds the value for its type; returns false (keeping the first) when the type is already held.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        const std::type_index key(typeid(T));
        for (const auto& entry : entries_)
            if (entry.type == key) return false;
        entries_.push_back({key, std::static_pointer_cast<void>(std::move(value))});
        return true;
    }

    template <class T>
    std::shared_ptr<T> find() const {
        std::shared_lock lock(mutex_);
        const std::type_index key(typeid(T));
        for (const auto& entry : entries_)
            if (entry.type == key) return std::static_pointer_cast<T>(entry.value);
        return nullptr;
    }

    // The value of type T, or an error text naming the type when it is not held (yet).
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> get() const {
        if (auto value = find<T>()) return value;
        return std::unexpected(not_managed_text(typeid(T)));
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return entries_.size();
    }

    // Releases the values in the reverse order of their hand-over.
    void clear() {
        std::vector<Entry> entries;
        {
            std::unique_lock lock(mutex_);
            entries.swap(entries_);
        }
        while (!entries.empty()) entries.pop_back();
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    static std::string not_managed_text(const std::type_info& type);

    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace nuvra
