#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace nuvra {

// An I/O failure as the program reports it: the operating system's message followed by its error
// number, "No such file or directory (os error 2)", or a message of our own with its kind.
struct IoError {
    std::error_code code;
    std::string message;  // set for failures of our own ("HOME is not available")

    static IoError os(std::error_code ec) { return {ec, {}}; }
    static IoError os_errno(int error_number) { return {{error_number, std::system_category()}, {}}; }
    static IoError custom(std::errc kind, std::string text) { return {std::make_error_code(kind), std::move(text)}; }

    std::string display() const;
};

// "{message} (os error {n})" for system errors, the plain message otherwise.
std::string os_error_text(std::error_code ec);
// os_error_text of an errno value.
std::string errno_text(int error);

// A result with its error as the text the page shows: the error's display().
template <class T, class E>
    requires requires(const E& e) { { e.display() } -> std::convertible_to<std::string>; }
std::expected<T, std::string> shown(std::expected<T, E> result) {
    if (!result) return std::unexpected(result.error().display());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace nuvra
