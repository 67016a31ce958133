// nuvra_local_cloud: a stand-in of the product's cloud service on 127.0.0.1, for tests and demo runs.
//
//   nuvra_local_cloud [--listen 127.0.0.1:PORT] [--state DIR]
//
// Serves HTTPS with the development certificate the build generates, keeps accounts, sessions, teams,
// wallets and usage in DIR/state.json (a fresh temporary directory when --state is not given), and prints
// "NUVRA_LOCAL_CLOUD_URL=https://127.0.0.1:<port>" on standard output once it accepts connections.
// Model replies are produced here, deterministically; no model is called. The control interface under
// /__control lets tests script replies and read back what was received (see README.md).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "local_cloud_service.hpp"
#include "loopback_server.hpp"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 18443;
    std::optional<std::filesystem::path> state_dir;
};

bool parse_listen(std::string_view text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != "127.0.0.1") return false;
    const std::string port(text.substr(colon + 1));
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(port);
    if (value > 65535) return false;
    options.port = value;
    return true;
}

// Why `host`:`port` could not be listened on, by the answer to a plain bind of it: the library only says
// that its bind failed.
std::string why_not_bound(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int error = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    if (error == EADDRINUSE) return "the port is taken by another program";
    return error != 0 ? std::strerror(error) : "the system refused it";
}

int usage() {
    std::fputs("usage: nuvra_local_cloud [--listen 127.0.0.1:PORT] [--state DIR]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--listen" && i + 1 < argc) {
            if (!parse_listen(argv[++i], options)) {
                std::fputs("nuvra_local_cloud: --listen takes 127.0.0.1:PORT\n", stderr);
                return 2;
            }
        } else if (arg == "--state" && i + 1 < argc) {
            options.state_dir = argv[++i];
        } else {
            return usage();
        }
    }

    // Signals are taken by one thread with sigwait, so every other thread starts with them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    httplib::SSLServer server(NUVRA_LOCAL_CLOUD_CERT, NUVRA_LOCAL_CLOUD_KEY);
    if (!server.is_valid()) {
        std::fputs("nuvra_local_cloud: the certificate or key could not be loaded\n", stderr);
        return 1;
    }
    nuvra::stand_in::own_the_port(server);
    // Replies are small and go out in pieces (head, then body): without this each one waits for the
    // client's delayed ACK.
    server.set_tcp_nodelay(true);
    nuvra::stand_in::keep_connections_until_answered(server);

    // The port first: a stand-in that cannot listen leaves the state directory alone, since the one that
    // listens there may be keeping it.
    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port <= 0) port = -1;
    } else if (!server.bind_to_port(options.host, port)) {
        port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "nuvra_local_cloud: cannot listen on %s:%d: %s\n", options.host.c_str(), options.port,
                     why_not_bound(options.host, options.port).c_str());
        return 1;
    }

    std::filesystem::path state_dir;
    bool temporary_state = false;
    if (options.state_dir) {
        state_dir = *options.state_dir;
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "nuvra-local-cloud-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("nuvra_local_cloud: cannot create a state directory");
            return 1;
        }
        state_dir = pattern;
        temporary_state = true;
    }

    auto service = nuvra::local_cloud::Service::open(state_dir);
    if (!service) {
        std::fprintf(stderr, "nuvra_local_cloud: %s\n", service.error().c_str());
        return 1;
    }
    (*service)->install(server);

    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fprintf(stderr, "nuvra_local_cloud: state in %s; replies come from this stand-in, not from a model\n",
                 state_dir.c_str());
    std::printf("NUVRA_LOCAL_CLOUD_URL=https://127.0.0.1:%d\n", port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    (*service)->shutdown();
    server.stop();
    serving.join();
    service->reset();
    if (temporary_state) {
        std::error_code ignored;
        std::filesystem::remove_all(state_dir, ignored);
    }
    return 0;
}
