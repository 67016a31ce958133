#include "support/silent_peers.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <stdexcept>

namespace nuvra::test {

SilentPeers::SilentPeers(const std::filesystem::path& socket_path, std::size_t count, std::string_view partial,
                         std::chrono::milliseconds patience) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.native().size() >= sizeof address.sun_path)
        throw std::invalid_argument("socket path too long: " + socket_path.string());
    socket_path.native().copy(address.sun_path, socket_path.native().size());
    // A connect to a listener whose queue is full waits, up to the send time-out.
    const timeval limit{static_cast<time_t>(patience.count() / 1000),
                        static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    for (std::size_t i = 0; i < count; ++i) {
        fs::Descriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        if (i % 2 == 1 && !partial.empty()) (void)::send(peer.get(), partial.data(), partial.size(), MSG_NOSIGNAL);
        peers_.push_back(std::move(peer));
    }
}

}  // namespace nuvra::test
