#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/fs.hpp"

namespace nuvra::test {

// A GET of `target` with `token` from the headless host at `origin` ("http://127.0.0.1:<port>") on a
// connection of its own, once the answer has begun; the rest of the answer is left for the caller to read,
// or not.
inline fs::Descriptor open_unread(const std::string& origin, const std::string& token, const std::string& target) {
    const std::string host = origin.substr(std::string_view("http://").size());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fs::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(fs::write_all(
        fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", target, host, token)));
    char byte = 0;
    EXPECT_TRUE(fs::wait_ready(fd.get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(::recv(fd.get(), &byte, 1, MSG_PEEK), 1);
    return fd;
}

}  // namespace nuvra::test
