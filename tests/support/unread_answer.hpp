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

// A connection of its own to the headless host at `origin` ("http://127.0.0.1:<port>") that has sent
// `request` (its Host header is made from `origin`).
inline fs::Descriptor sent_request(const std::string& origin, std::string_view request) {
    const std::string host = origin.substr(std::string_view("http://").size());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fs::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(fs::write_all(fd.get(), request));
    return fd;
}

// A GET of `target` with `token` from the headless host at `origin` on a connection of its own, once the
// answer has begun; the rest of the answer is left for the caller to read, or not.
inline fs::Descriptor open_unread(const std::string& origin, const std::string& token, const std::string& target) {
    const std::string host = origin.substr(std::string_view("http://").size());
    fs::Descriptor fd = sent_request(
        origin, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", target, host, token));
    char byte = 0;
    EXPECT_TRUE(fs::wait_ready(fd.get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(::recv(fd.get(), &byte, 1, MSG_PEEK), 1);
    return fd;
}

// A call of `target` ("<command>?call=…") with the JSON `body` whose caller leaves once it is sent: the
// sending side is shut at once, so the host finds the caller gone before it answers. Waits for the answer
// (up to `patience`), which nobody takes.
inline void call_and_leave(const std::string& origin, const std::string& token, const std::string& target,
                           std::string_view body, std::chrono::seconds patience = std::chrono::seconds(120)) {
    const std::string host = origin.substr(std::string_view("http://").size());
    fs::Descriptor fd = sent_request(
        origin, fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: "
                            "application/json\r\nContent-Length: {}\r\n\r\n{}",
                            target, host, token, body.size(), body));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(fs::wait_ready(fd.get(), POLLIN, std::chrono::steady_clock::now() + patience)) << target;
}

}  // namespace nuvra::test
