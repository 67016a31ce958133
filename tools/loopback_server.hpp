#pragma once

// How the loopback servers that stand in for the cloud (the local cloud program and the tests' fake
// servers, both cpp-httplib) hold their port and treat their connections.
//
// The library's defaults suit a public server shedding idle clients: it closes a connection on which no
// request has begun within the keep-alive time, and that wait covers the first request of a fresh
// connection too; it drops a request whose bytes take more than 5 s to arrive, and an answer the client
// takes more than 5 s to read. On a loaded machine a client that has just connected (and finished its TLS
// handshake) can take longer than a second to send its request: the server then closes a connection that
// a request is already on its way over, and the client sees "Empty reply from server" or a reset. Our
// clients open a connection for each request and close it after the answer, so a stand-in loses nothing by
// waiting for them: it keeps every connection until the request on it has been answered.

#include <sys/socket.h>

#include <httplib.h>

namespace nuvra::stand_in {

// The library's default sets SO_REUSEPORT on a listening socket, with which a second server binds the
// same address and the kernel splits the connections between the two. Plain SO_REUSEADDR still lets a
// server take its port again while connections of one that has ended linger, and a port that is taken
// is refused.
inline void own_the_port(httplib::Server& server) {
    server.set_socket_options([](int socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

inline void keep_connections_until_answered(httplib::Server& server) {
    // The wait for a request on a connection, fresh or kept alive. A client that has gone away is noticed
    // at once (its connection ends), so only a client that holds a connection open and sends nothing waits
    // this long, and so does the server's stop while such a connection is open.
    server.set_keep_alive_timeout(10);
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
}

}  // namespace nuvra::stand_in
