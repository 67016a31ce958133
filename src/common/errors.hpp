#pragma once

#include <string>
#include <system_error>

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

}  // namespace nuvra
