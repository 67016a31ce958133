#pragma once

// How many bytes a process has read so far (rchar of /proc/<pid>/io): what a test bounds to show that an
// operation read only part of a file.

#include <cstdint>
#include <fstream>
#include <string>

namespace nuvra::test {

// `process` is a process id, or "self".
inline std::uint64_t bytes_read(const std::string& process = "self") {
    std::ifstream io("/proc/" + process + "/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
    return 0;
}

}  // namespace nuvra::test
