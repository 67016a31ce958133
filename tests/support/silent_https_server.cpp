#include "support/silent_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <openssl/ssl.h>

#include "host/headless/request_intake.hpp"

namespace nuvra::test {

namespace {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One connection: its TLS state and what has arrived of its current request.
struct Connection {
    std::unique_ptr<SSL, SslFree> ssl;
    bool handshaken = false;
    std::string bytes;
    std::size_t body_left = 0;
};

}  // namespace

SilentHttpsServer::SilentHttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    if (!tls) throw std::runtime_error("silent server: no TLS context");
    tls_ = tls;
    if (SSL_CTX_use_certificate_chain_file(tls, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(tls);
        throw std::runtime_error("silent server: cannot load the certificate or key");
    }

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        SSL_CTX_free(tls);
        throw std::runtime_error("silent server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

SilentHttpsServer::~SilentHttpsServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string SilentHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::size_t SilentHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool SilentHttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_ >= count; });
}

void SilentHttpsServer::serve() {
    // A peer that leaves while its handshake is answered must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {listen_fd_, wake_fd_}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    }
    std::unordered_map<int, Connection> connections;
    const auto close_connection = [&](int fd) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        connections.erase(fd);
        ::close(fd);
    };
    // Reads what has arrived; false when the connection is over.
    const auto read_from = [&](Connection& connection) {
        SSL* ssl = connection.ssl.get();
        if (!connection.handshaken) {
            const int done = SSL_accept(ssl);
            if (done != 1) {
                const int error = SSL_get_error(ssl, done);
                return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            }
            connection.handshaken = true;
        }
        std::array<char, 16 * 1024> chunk;
        for (;;) {
            const int got = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
            if (got <= 0) return SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ;
            connection.bytes.append(chunk.data(), static_cast<std::size_t>(got));
            for (;;) {
                if (connection.body_left > 0) {
                    const std::size_t skip = std::min(connection.body_left, connection.bytes.size());
                    connection.bytes.erase(0, skip);
                    connection.body_left -= skip;
                    if (connection.body_left > 0) break;
                }
                const std::size_t end = connection.bytes.find("\r\n\r\n");
                if (end == std::string::npos) break;
                const auto head = host::parse_request_head(std::string_view(connection.bytes).substr(0, end + 4));
                connection.body_left = head ? head->content_length : 0;
                connection.bytes.erase(0, end + 4);
                {
                    std::lock_guard lock(mutex_);
                    ++requests_;
                }
                changed_.notify_all();
            }
        }
    };

    std::array<epoll_event, 256> events;
    for (bool running = true; running;) {
        const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wake_fd_) {
                running = false;
            } else if (fd == listen_fd_) {
                for (int client; (client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    Connection connection;
                    connection.ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_)));
                    SSL_set_fd(connection.ssl.get(), client);
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = client;
                    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client, &event);
                    connections.emplace(client, std::move(connection));
                }
            } else if (auto found = connections.find(fd); found != connections.end()) {
                if (!read_from(found->second)) close_connection(fd);
            }
        }
    }
    while (!connections.empty()) close_connection(connections.begin()->first);
    ::close(epoll_fd);
}

}  // namespace nuvra::test
