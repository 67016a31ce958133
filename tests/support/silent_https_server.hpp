#pragma once

// A loopback HTTPS server that never answers, as a hung cloud service would behave: it accepts every
// connection, completes the TLS handshake, reads the requests and counts them, and keeps each connection
// open until its peer leaves or the server goes. One thread serves every connection, so thousands can be
// held at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace nuvra::test {

class SilentHttpsServer {
  public:
    // Serves with the certificate and key in these PEM files.
    SilentHttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
    ~SilentHttpsServer();
    SilentHttpsServer(const SilentHttpsServer&) = delete;
    SilentHttpsServer& operator=(const SilentHttpsServer&) = delete;

    // "https://127.0.0.1:PORT"
    std::string origin() const;
    // Request heads received so far.
    std::size_t requests() const;
    // Waits (bounded) until at least `count` request heads have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    void serve();

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    void* tls_ = nullptr;  // SSL_CTX
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t requests_ = 0;
};

}  // namespace nuvra::test
