#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/fs.hpp"

namespace nuvra::test {

// Peers of a Unix socket that connect and then hold their connections open without a word, or stop
// half-way through what they send, while the object lives.
class SilentPeers {
  public:
    // Up to `count` connections to `socket_path`, every other one sending `partial` and nothing after it.
    // Filling stops at the first connection the listener has not taken within `patience`.
    SilentPeers(const std::filesystem::path& socket_path, std::size_t count, std::string_view partial,
                std::chrono::milliseconds patience);

    std::size_t connected() const { return peers_.size(); }

  private:
    std::vector<fs::Descriptor> peers_;
};

}  // namespace nuvra::test
