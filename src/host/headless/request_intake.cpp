#include "host/headless/request_intake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <httplib.h>

#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"

namespace nuvra::host {

using Clock = std::chrono::steady_clock;

// The answers to requests without the token whose peer has stopped taking bytes, each holding a worker
// while it waits. Few wait at once: when one more stalls, the one stalled longest is let go (its connection
// shut, so that its wait ends at once), and from the host's stop on none waits at all.
class StalledWriters {
public:
    struct Stall {
        int fd;
        bool shed = false;
    };
    using Ticket = std::list<Stall>::iterator;

    explicit StalledWriters(std::size_t limit) : limit_(limit) {}

    Ticket begin(int fd) {
        std::lock_guard lock(mutex_);
        const Ticket ticket = stalls_.insert(stalls_.end(), Stall{fd});
        if (stopping_) shed(*ticket);
        for (auto it = stalls_.begin(); stalls_.size() - shed_ > limit_ && it != ticket; ++it)
            if (!it->shed) shed(*it);
        return ticket;
    }

    // True when the stall was let go meanwhile.
    bool end(Ticket ticket) {
        std::lock_guard lock(mutex_);
        const bool was_shed = ticket->shed;
        if (was_shed) --shed_;
        stalls_.erase(ticket);
        return was_shed;
    }

    // Lets every stall go, now and from now on.
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (Stall& stall : stalls_)
            if (!stall.shed) shed(stall);
    }

private:
    // The worker still owns the descriptor (it leaves the list before closing it): shutting the connection
    // wakes its wait without touching the descriptor's number. What the system still holds to send on it
    // is dropped when the worker closes it, rather than kept for a peer that does not read.
    void shed(Stall& stall) {
        stall.shed = true;
        ++shed_;
        const linger drop{1, 0};
        ::setsockopt(stall.fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
        ::shutdown(stall.fd, SHUT_RDWR);
    }

    std::mutex mutex_;
    std::list<Stall> stalls_;
    std::size_t limit_;
    std::size_t shed_ = 0;
    bool stopping_ = false;
};

namespace {

// What a connection answered from its head still sends is read and dropped this long before it closes,
// so that the peer reads the answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(1'000);
constexpr std::size_t kReadChunk = 64 * 1024;
// Connections accepted in one go before the ones already open get a turn to be read.
constexpr int kAcceptBatch = 64;

std::string os_text(int code) { return std::generic_category().message(code); }

std::string_view reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Where the head ends (just past its empty line), if it has arrived. `from` is where the search may start.
std::optional<std::size_t> head_end(std::string_view bytes, std::size_t from) {
    for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::nullopt;
}

// Sends what it can without waiting.
void send_now(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0 || address.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) ip = text;
    port = ntohs(address.sin_port);
}

// One whole request held in memory, answered on the connection's socket.
class ConnectionStream final : public httplib::Stream, public HeldBody {
public:
    ConnectionStream(int fd, std::string request, std::size_t head_size, bool trusted, const IntakeLimits& limits,
                     StalledWriters& stalls)
        : fd_(fd),
          request_(std::move(request)),
          head_size_(head_size),
          trusted_(trusted),
          write_timeout_(limits.write_timeout),
          stall_left_(limits.untrusted_stall_time),
          stalls_(stalls) {}

    std::string_view bytes() const override { return std::string_view(request_).substr(head_size_); }
    void take() override { offset_ = std::max(offset_, request_.size()); }
    void let_go() override {
        request_.resize(std::min(head_size_, request_.size()));
        request_.shrink_to_fit();
        offset_ = request_.size();
    }

    bool is_readable() const override { return offset_ < request_.size(); }

    bool is_writable() const override {
        if (!wait_writable()) return false;
        // A peer that has gone away reads as end of stream.
        char byte = 0;
        const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked != 0 && !(peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    ssize_t read(char* ptr, size_t size) override {
        const std::size_t take = std::min(size, request_.size() - offset_);
        std::copy_n(request_.data() + offset_, take, ptr);
        offset_ += take;
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t sent = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable()) continue;
            return -1;
        }
        return static_cast<ssize_t>(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    bool consumed() const { return offset_ == request_.size(); }

private:
    // Waits for the peer to take bytes: each wait up to the write time-out, and for an answer without the
    // token no longer than what is left of its stall time in all, among the stalled writers.
    bool wait_writable() const {
        const auto start = Clock::now();
        if (trusted_) return fs::wait_ready(fd_, POLLOUT, start + write_timeout_);
        if (fs::wait_ready(fd_, POLLOUT, start)) return true;
        const auto ticket = stalls_.begin(fd_);
        const bool ready = fs::wait_ready(fd_, POLLOUT, start + std::min<Clock::duration>(write_timeout_, stall_left_));
        const bool shed = stalls_.end(ticket);
        stall_left_ -= std::min<Clock::duration>(stall_left_, Clock::now() - start);
        return ready && !shed;
    }

    int fd_;
    std::string request_;
    std::size_t head_size_;
    std::size_t offset_ = 0;
    bool trusted_;
    std::chrono::milliseconds write_timeout_;
    mutable Clock::duration stall_left_;
    StalledWriters& stalls_;
};

}  // namespace

// ------------------------------------------------------------------------------------------ head

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (text::ascii_iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::string> RequestHead::query_param(std::string_view name) const {
    const auto mark = target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(target).substr(mark + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::replace(key.begin(), key.end(), '+', ' ');
        if (http::percent_decode(key) != std::string(name)) continue;
        std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        std::replace(value.begin(), value.end(), '+', ' ');
        return http::percent_decode(value);
    }
    return std::nullopt;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
    RequestHead parsed;
    std::optional<std::uint64_t> length;
    bool first = true;
    while (!head.empty()) {
        const auto newline = head.find('\n');
        if (newline == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, newline);
        head.remove_prefix(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (first) {
            first = false;
            const auto space = line.find(' ');
            const auto last = line.rfind(' ');
            if (space == std::string_view::npos || last == space) return std::nullopt;
            parsed.method = std::string(line.substr(0, space));
            parsed.target = std::string(line.substr(space + 1, last - space - 1));
            if (!line.substr(last + 1).starts_with("HTTP/1.") || parsed.method.empty() || parsed.target.empty() ||
                !std::all_of(parsed.method.begin(), parsed.method.end(), is_token_char))
                return std::nullopt;
            continue;
        }
        const auto colon = line.find(':');
        // A folded line or a field without a name is refused, as is a name with spaces before its colon.
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
        const std::string_view value = text::trim(line.substr(colon + 1));
        if (text::ascii_iequals(name, "Content-Length")) {
            std::uint64_t number = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
            if (length && *length != number) return std::nullopt;
            length = number;
        }
        parsed.headers.emplace_back(std::string(name), std::string(value));
    }
    if (first) return std::nullopt;
    parsed.content_length = length.value_or(0);
    return parsed;
}

// ------------------------------------------------------------------------------------------ intake

struct RequestIntake::Impl {
    // A connection watched by the intake thread.
    struct Waiting {
        std::string bytes;  // what has arrived of the current request, and anything after it
        std::size_t scanned = 0;
        std::optional<std::size_t> head_size;
        std::uint64_t body_size = 0;
        Clock::time_point since;
        Clock::time_point deadline;
        bool draining = false;  // answered from its head: what still arrives is dropped
        bool served = false;    // has carried a whole request before
        bool trusted = false;   // its last head carried the host's token
    };

    IntakeLimits limits;
    // Development builds only: how long this thread stays busy after each hand-over, as a loaded machine
    // can keep it while it starts a worker (NUVRA_DEV_INTAKE_STALL_MS, for tests).
    std::optional<std::chrono::milliseconds> stall_after_hand_over;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::uint16_t port = 0;

    Screen screen;
    Serve serve;
    std::unordered_map<int, Waiting> waiting;
    std::unique_ptr<ThreadPool> workers;
    std::unique_ptr<StalledWriters> stalls;

    std::mutex mutex;
    bool stopped = false;
    // Connections back from a worker, with what already arrived of their next request.
    struct Returned {
        int fd;
        std::string rest;
        bool trusted;
    };
    std::vector<Returned> returned;

    ~Impl() {
        for (int fd : {listen_fd, epoll_fd, wake_fd})
            if (fd >= 0) ::close(fd);
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }

    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }

    void watch(int fd, std::string pending, bool served = false, bool trusted = false) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            return;
        }
        const auto now = Clock::now();
        Waiting& connection = waiting[fd];
        connection = Waiting{};
        connection.since = now;
        connection.deadline = now + limits.idle_timeout;
        connection.served = served;
        connection.trusted = trusted;
        if (!pending.empty()) {
            connection.bytes = std::move(pending);
            connection.deadline = now + limits.request_deadline;
            advance(fd, connection);
        }
    }

    static bool has_unread(int fd) {
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    void drop(int fd) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        waiting.erase(fd);
        ::close(fd);
    }

    // Which waiting connection gives way first: one already answered, then one that has sent nothing, then
    // one partway through a request or idle between requests, then one whose last head carried the token.
    static int shed_order(const Waiting& connection) {
        if (connection.draining) return 0;
        if (connection.trusted) return 3;
        if (connection.bytes.empty() && !connection.served) return 1;
        return 2;
    }

    // Sheds waiting connections until a new one fits. What has arrived on a connection is read before it
    // is shed: a request that came whole is handed to a worker instead.
    void make_room() {
        while (!waiting.empty() && waiting.size() >= limits.max_waiting_connections) {
            auto first = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                const int order_a = shed_order(a.second);
                const int order_b = shed_order(b.second);
                return order_a != order_b ? order_a < order_b : a.second.since < b.second.since;
            });
            const int fd = first->first;
            if (!first->second.draining && has_unread(fd)) {
                read_from(fd);
                continue;
            }
            drop(fd);
        }
    }

    void accept_all() {
        // A batch at a time: the listening socket stays ready, and the loop comes back for the rest.
        for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // EAGAIN; out of descriptors: the backlog holds them until room is made
            }
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            make_room();
            watch(fd, {});
        }
    }

    static std::string closing_response(const EarlyAnswer& answer) {
        return fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n{}",
            answer.status, reason_phrase(answer.status), answer.content_type, answer.body.size(), answer.body);
    }

    void answer_early(int fd, Waiting& connection, const EarlyAnswer& answer) {
        send_now(fd, closing_response(answer));
        ::shutdown(fd, SHUT_WR);
        connection.draining = true;
        connection.bytes = std::string();
        connection.deadline = Clock::now() + kLinger;
    }

    // Takes the connection's request as far as what has arrived allows: screens a complete head, and
    // hands a complete request to a worker.
    void advance(int fd, Waiting& connection) {
        if (!connection.head_size) {
            auto end = head_end(connection.bytes, connection.scanned);
            if (!end) {
                if (connection.bytes.size() > limits.max_head_bytes)
                    return answer_early(fd, connection, {431, "text/plain; charset=utf-8", "request head too large"});
                connection.scanned = connection.bytes.size() < 2 ? 0 : connection.bytes.size() - 2;
                return;
            }
            if (*end > limits.max_head_bytes)
                return answer_early(fd, connection, {431, "text/plain; charset=utf-8", "request head too large"});
            auto head = parse_request_head(std::string_view(connection.bytes).substr(0, *end));
            if (!head) return answer_early(fd, connection, {400, "text/plain; charset=utf-8", "bad request"});
            Screening screening = screen(*head);
            if (screening.refusal) return answer_early(fd, connection, *screening.refusal);
            connection.trusted = screening.authorized;
            if (head->header("Transfer-Encoding"))
                return answer_early(fd, connection,
                                    {411, "text/plain; charset=utf-8", "a request body needs a Content-Length"});
            if (head->content_length > limits.max_body_bytes)
                return answer_early(
                    fd, connection,
                    {413, "text/plain; charset=utf-8",
                     fmt::format("the request body of {} bytes is larger than the limit of {} bytes",
                                 head->content_length, limits.max_body_bytes)});
            connection.head_size = *end;
            connection.body_size = head->content_length;
            if (auto expect = head->header("Expect"); expect && head->content_length > 0) {
                if (!text::ascii_iequals(*expect, "100-continue"))
                    return answer_early(fd, connection, {417, "text/plain; charset=utf-8", "unsupported expectation"});
                // The body is asked for here; the worker sees the head without the expectation.
                send_now(fd, "HTTP/1.1 100 Continue\r\n\r\n");
                connection.head_size = *end - drop_header(connection.bytes, *end, "Expect");
            }
            const std::uint64_t whole = *connection.head_size + connection.body_size;
            if (whole > connection.bytes.capacity()) connection.bytes.reserve(static_cast<std::size_t>(whole));
        }
        const std::size_t whole = *connection.head_size + static_cast<std::size_t>(connection.body_size);
        if (connection.bytes.size() < whole) return;

        std::string request = std::move(connection.bytes);
        std::string rest = request.substr(whole);
        request.resize(whole);
        const bool trusted = connection.trusted;
        const std::size_t head_size = *connection.head_size;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        waiting.erase(fd);
        hand_over(fd, std::move(request), head_size, std::move(rest), trusted);
    }

    // Removes the header line `name` from the head at the start of `bytes`; returns the bytes removed.
    static std::size_t drop_header(std::string& bytes, std::size_t head_size, std::string_view name) {
        std::size_t at = bytes.find('\n');
        while (at != std::string::npos && at + 1 < head_size) {
            const std::size_t start = at + 1;
            const std::size_t end = bytes.find('\n', start);
            if (end == std::string::npos || end >= head_size) break;
            const std::string_view line = std::string_view(bytes).substr(start, end - start);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                text::ascii_iequals(line.substr(0, name.size()), name)) {
                bytes.erase(start, end + 1 - start);
                return end + 1 - start;
            }
            at = end;
        }
        return 0;
    }

    void hand_over(int fd, std::string request, std::size_t head_size, std::string rest, bool trusted) {
        const bool posted = workers->post([this, fd, request = std::move(request), head_size, rest = std::move(rest),
                                           trusted]() mutable {
            ConnectionStream stream(fd, std::move(request), head_size, trusted, limits, *stalls);
            bool again = false;
            try {
                again = serve(stream, stream);
            } catch (const std::exception& e) {
                fmt::print(stderr, "[headless] a request failed: {}\n", e.what());
            }
            if (!again || !stream.consumed()) {
                ::close(fd);
                return;
            }
            give_back(fd, std::move(rest), trusted);
        });
        if (!posted) {
            // No worker could be started: the request that came whole is refused rather than dropped.
            send_now(fd, closing_response({503, "text/plain; charset=utf-8",
                                           "no worker is free for this request; try again in a moment"}));
            ::close(fd);
        }
        if (stall_after_hand_over) std::this_thread::sleep_for(*stall_after_hand_over);
    }

    void give_back(int fd, std::string rest, bool trusted) {
        {
            std::lock_guard lock(mutex);
            if (!stopped) {
                returned.push_back({fd, std::move(rest), trusted});
                fd = -1;
            }
        }
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        wake();
    }

    void take_returned() {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wake_fd, &count, sizeof count);
        std::vector<Returned> back;
        {
            std::lock_guard lock(mutex);
            back.swap(returned);
        }
        for (auto& connection : back) {
            make_room();
            watch(connection.fd, std::move(connection.rest), true, connection.trusted);
        }
    }

    void read_from(int fd) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        Waiting& connection = it->second;
        std::array<char, kReadChunk> chunk;
        for (;;) {
            const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (got == 0) return drop(fd);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return drop(fd);
            }
            if (connection.draining) continue;
            if (connection.bytes.empty()) connection.deadline = Clock::now() + limits.request_deadline;
            connection.bytes.append(chunk.data(), static_cast<std::size_t>(got));
            advance(fd, connection);
            // Handed to a worker (or dropped): the rest of what arrives belongs to it.
            if (!waiting.contains(fd)) return;
            // Reading stops at a full head or a full request, so nothing piles up beyond one read.
            if (!connection.draining && connection.head_size &&
                connection.bytes.size() >= *connection.head_size + connection.body_size)
                return;
        }
    }

    // Closes every connection whose time is up; returns the time to the next deadline. What has arrived
    // on a connection is read before its time is judged: bytes that came while this thread was busy
    // elsewhere count as having come in time, and a request that arrived whole is served.
    int expire() {
        const auto now = Clock::now();
        std::vector<int> late;
        auto next = Clock::time_point::max();
        for (const auto& [fd, connection] : waiting) {
            if (connection.deadline <= now)
                late.push_back(fd);
            else
                next = std::min(next, connection.deadline);
        }
        for (int fd : late) {
            if (has_unread(fd)) read_from(fd);
            auto it = waiting.find(fd);
            if (it == waiting.end()) continue;
            if (it->second.deadline <= now)
                drop(fd);
            else
                next = std::min(next, it->second.deadline);
        }
        if (next == Clock::time_point::max()) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<std::int64_t>(wait, 1, 60'000));
    }

    void loop() {
        std::array<epoll_event, 64> events;
        int timeout = -1;
        for (;;) {
            if (is_stopped()) break;
            const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
            if (ready < 0 && errno != EINTR) break;
            // What has arrived on open connections is read before new ones are taken in, and both before
            // any time limit is applied.
            bool incoming = false;
            for (int i = 0; i < ready; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == listen_fd)
                    incoming = true;
                else if (fd == wake_fd)
                    take_returned();
                else
                    read_from(fd);
            }
            if (incoming) accept_all();
            timeout = expire();
        }
        for (auto& [fd, connection] : waiting) ::close(fd);
        waiting.clear();
    }
};

RequestIntake::RequestIntake(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RequestIntake::~RequestIntake() = default;

std::expected<std::unique_ptr<RequestIntake>, std::string> RequestIntake::bind(const std::string& host,
                                                                               std::uint16_t port,
                                                                               IntakeLimits limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->stalls = std::make_unique<StalledWriters>(limits.max_stalled_untrusted);
    impl->stall_after_hand_over = process::development_milliseconds(
        "NUVRA_DEV_INTAKE_STALL_MS", std::chrono::milliseconds(1), std::chrono::milliseconds(600'000));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return std::unexpected(fmt::format("cannot listen on {}:{}", host, port));
    impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return std::unexpected(fmt::format("cannot listen: {}", os_text(errno)));
    // Plain SO_REUSEADDR: SO_REUSEPORT would let a second listener share the port.
    const int yes = 1;
    ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl->listen_fd, SOMAXCONN) != 0)
        return std::unexpected(fmt::format("cannot listen on {}:{}", host, port));
    socklen_t length = sizeof address;
    if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(fmt::format("cannot listen on {}:{}", host, port));
    impl->port = ntohs(address.sin_port);

    impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->epoll_fd < 0 || impl->wake_fd < 0) return std::unexpected(fmt::format("cannot serve: {}", os_text(errno)));
    for (int fd : {impl->listen_fd, impl->wake_fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
            return std::unexpected(fmt::format("cannot serve: {}", os_text(errno)));
    }
    return std::unique_ptr<RequestIntake>(new RequestIntake(std::move(impl)));
}

std::uint16_t RequestIntake::port() const { return impl_->port; }

int RequestIntake::listening_socket() const { return impl_->listen_fd; }

void RequestIntake::run(Screen screen, Serve serve) {
    Impl& impl = *impl_;
    impl.screen = std::move(screen);
    impl.serve = std::move(serve);
    impl.workers = std::make_unique<ThreadPool>(
        "nuvra-http", ThreadPool::Elastic{.max_threads = impl.limits.workers, .max_waiting = impl.limits.waiting_workers});
    impl.loop();
    // Workers still answering finish; the connections they give back are closed.
    impl.workers->shutdown();
    std::lock_guard lock(impl.mutex);
    for (const auto& connection : impl.returned) ::close(connection.fd);
    impl.returned.clear();
}

void RequestIntake::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->stalls->stop();
    impl_->wake();
}

}  // namespace nuvra::host
