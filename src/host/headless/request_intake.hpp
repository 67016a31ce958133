#pragma once

// The headless host's listening socket and the reading of its requests.
//
// One thread watches every connection that is idle or still sending a request. A request goes to a
// worker only once its head and its whole body have arrived, so a connection that sends nothing, or
// trickles a byte at a time, holds no worker and cannot keep the page from being served:
//  - a connection waits at most `idle_timeout` for the first byte of a request;
//  - a request must arrive whole within `request_deadline` of its first byte;
//  - a head may take at most `max_head_bytes`;
//  - the head is screened before any of the body is read: a refused request (wrong Host, no token,
//    a body over `max_body_bytes`) is answered from its head alone and the connection closes;
//  - at most `max_waiting_connections` wait at once. When a new one needs room, a waiting one is shed:
//    first one already answered from its head, then one that has sent nothing, then one partway through a
//    request or idle between requests, and only then one whose last head carried the host's token; the
//    one waiting longest within each. Bytes that have arrived on it are read first, so a request that
//    has arrived whole is served rather than shed.
// After its answer, a kept-alive connection goes back to the watching thread. An answer whose peer stops
// taking bytes holds its worker for a bounded time; those to requests without the token are let go first
// (see `max_stalled_untrusted`), so that clients that never read cannot take the workers the page needs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Stream;
}

namespace nuvra::host {

struct IntakeLimits {
    std::size_t max_head_bytes = 64 * 1024;
    std::uint64_t max_body_bytes = 512ull * 1024 * 1024;
    std::chrono::milliseconds idle_timeout{2'000};
    std::chrono::milliseconds request_deadline{30'000};
    std::size_t max_waiting_connections = 512;
    // Requests served at once; further whole requests wait for a worker.
    std::size_t workers = 256;
    // Answers that wait on something else (a command's reply, an open event stream), on top of `workers`:
    // each holds a thread but not a worker's place (ThreadPool::OutsideWait). The host refuses a request
    // beyond this at once.
    std::size_t waiting_workers = 2048;
    // How long one write of an answer may wait for the peer to take bytes.
    std::chrono::milliseconds write_timeout{5'000};
    // Answers to requests without the token whose peer has stopped taking bytes: at most this many wait at
    // once (one more lets the one waiting longest go), each for at most `untrusted_stall_time` in all,
    // and none once the host stops.
    std::size_t max_stalled_untrusted = 32;
    std::chrono::milliseconds untrusted_stall_time{10'000};
};

// The request line and the header fields of one request.
struct RequestHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t content_length = 0;

    // The first field of that name (ASCII case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
    // The decoded value of the query parameter `name` in the target, if present.
    std::optional<std::string> query_param(std::string_view name) const;
};

// Parses a head: the request line, then "name: value" lines, each ending in CRLF (or LF), up to and
// including the empty line. Nothing when it is malformed or its Content-Length is not one plain number.
std::optional<RequestHead> parse_request_head(std::string_view head);

// An answer made from the head alone; the connection closes after it.
struct EarlyAnswer {
    int status = 400;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

// What the host makes of a request's head, before any of its body is read.
struct Screening {
    std::optional<EarlyAnswer> refusal;  // refuses the request with this answer
    bool authorized = false;             // the head carries the host's token: its connection is shed last
};

// The body of the request being served, as it arrived: a route may read it here in place rather than
// have it copied out of the stream. Taking it leaves the stream at the request's end, as a read would;
// letting go of it frees its bytes (what bytes() gave is no longer to be read) once the route has made
// what it needs of them.
class HeldBody {
public:
    virtual std::string_view bytes() const = 0;
    virtual void take() = 0;
    virtual void let_go() = 0;

protected:
    ~HeldBody() = default;
};

class RequestIntake {
public:
    using Screen = std::function<Screening(const RequestHead&)>;
    // Answers one whole request, read from and written to `stream` (its body also held in `body`), on a
    // worker. True when the connection may carry another request.
    using Serve = std::function<bool(httplib::Stream& stream, HeldBody& body)>;

    // Binds and listens on host:port (port 0: any free port). Nothing is accepted before run().
    static std::expected<std::unique_ptr<RequestIntake>, std::string> bind(const std::string& host,
                                                                           std::uint16_t port,
                                                                           IntakeLimits limits = {});
    ~RequestIntake();
    RequestIntake(const RequestIntake&) = delete;
    RequestIntake& operator=(const RequestIntake&) = delete;

    std::uint16_t port() const;
    // The listening socket, owned by the intake.
    int listening_socket() const;

    // Serves until stop(); returns once every worker has ended and every connection is closed.
    void run(Screen screen, Serve serve);
    // Any thread. A stop before run() makes run() return at once.
    void stop();

private:
    struct Impl;
    explicit RequestIntake(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::host
