#pragma once

// The sanitizer's options of this test run with one more, for a program a test starts.

#include <cstdlib>
#include <string>
#include <string_view>

namespace nuvra::test {

// ASAN_OPTIONS as this process has them, with `option` ("name=value") after them.
inline std::string asan_options_with(std::string_view option) {
    const char* current = std::getenv("ASAN_OPTIONS");
    std::string options = current != nullptr && *current != '\0' ? std::string(current) + ":" : "";
    options.append(option);
    return options;
}

}  // namespace nuvra::test
