#include "host/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"

namespace nuvra::single_instance {

namespace {

namespace stdfs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr char kFolder[] = "instance";
constexpr char kLockName[] = "lock";
constexpr char kSocketName[] = "socket";
constexpr std::string_view kShow = "show";
constexpr std::string_view kOpen = "open ";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kGo = "go";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kError = "error ";
constexpr std::string_view kLeaving = "leaving";
constexpr int kBacklog = 16;
// A launch that has connected sends its whole request within this time, and its "go" within this time
// of "ready".
constexpr auto kRequestTime = std::chrono::seconds(2);
// Launches read side by side; beyond this many, the one waiting longest is let go.
constexpr std::size_t kMaxWaiting = 64;
// An answer is a line: it leaves at once unless the peer has stopped reading altogether.
constexpr auto kAnswerTime = std::chrono::milliseconds(250);
constexpr std::size_t kMaxAnswerBytes = 1024;
constexpr auto kRetryInterval = std::chrono::milliseconds(50);
// How often the program checks that its socket is still in place: well within a later launch's patience.
constexpr auto kSocketCheckInterval = std::chrono::milliseconds(1000);

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The socket's address: its path, or, where the data root's path is longer than an address can hold,
// the same place reached through the open folder.
sockaddr_un socket_address(const stdfs::path& root, int dir_fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (root / kFolder / kSocketName).string();
    if (path.size() < sizeof address.sun_path)
        path.copy(address.sun_path, path.size());
    else
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_fd, kSocketName);
    return address;
}

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// Sends all of `bytes` before `deadline`; the errno of a failure (ETIMEDOUT when time ran out).
int send_all(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return errno;
        if (!fs::wait_ready(fd, POLLOUT, deadline)) return ETIMEDOUT;
    }
    return 0;
}

// Where a request's closing empty line ends, or npos while it has not arrived.
std::size_t request_end(std::string_view text) {
    if (text.starts_with('\n')) return 1;
    const std::size_t at = text.find("\n\n");
    return at == std::string_view::npos ? at : at + 2;
}

// The folder below the data root that holds the lock and the socket: made as needed, the user's own and
// closed to everyone else.
std::expected<fs::Descriptor, std::string> open_folder(const stdfs::path& root) {
    if (auto made = create_dir_all(root); !made) return std::unexpected(made.error().display());
    const stdfs::path folder = root / kFolder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", folder.string(), os_text(errno)));
    fs::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(fmt::format("{}: {}", folder.string(), os_text(errno)));
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return std::unexpected(fmt::format("{}: {}", folder.string(), os_text(errno)));
    if (info.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
    if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
        return std::unexpected(fmt::format("{}: {}", folder.string(), os_text(errno)));
    return dir;
}

// A socket listening at `<root>/instance/socket`, in place of whatever stood there (an empty directory
// included; one that holds anything is not removed); `bound` is what the name then names.
std::expected<fs::Descriptor, std::string> listen_at(const stdfs::path& root, int dir_fd, struct stat& bound) {
    if (::unlinkat(dir_fd, kSocketName, 0) != 0 && errno != ENOENT &&
        (errno != EISDIR || ::unlinkat(dir_fd, kSocketName, AT_REMOVEDIR) != 0))
        return std::unexpected(
            errno == ENOTEMPTY || errno == EEXIST
                ? fmt::format("{} is a directory that is not empty", (root / kFolder / kSocketName).string())
                : os_text(errno));
    fs::Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return std::unexpected(os_text(errno));
    const sockaddr_un address = socket_address(root, dir_fd);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(os_text(errno));
    if (::fchmodat(dir_fd, kSocketName, 0600, 0) != 0 || ::fstatat(dir_fd, kSocketName, &bound, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(listener.get(), kBacklog) != 0)
        return std::unexpected(os_text(errno));
    return listener;
}

// What became of a request handed to the program that holds the data root.
struct HandOver {
    enum class Kind {
        Delivered,
        Refused,    // the program answered with a reason
        Leaving,    // the program is ending: the data root is free once it has gone
        Unreached,  // nobody took it (yet): worth another try while the lock stays taken
        Failed,     // reached, but no good answer: no use trying again
        Silent,     // reached, but no answer in time (a program stopped, or too busy)
    };
    Kind kind;
    std::string text;
};

// What stands at the socket's name when it is not a socket, for a launch that cannot connect.
std::string not_a_socket(const stdfs::path& root, int dir_fd) {
    struct stat info {};
    if (::fstatat(dir_fd, kSocketName, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISSOCK(info.st_mode)) return {};
    const std::string_view what = S_ISDIR(info.st_mode) ? "a directory" : S_ISLNK(info.st_mode) ? "a link" : "a file";
    return fmt::format("{} is {}, not the program's socket; remove it, and the program makes its socket again",
                       (root / kFolder / kSocketName).string(), what);
}

// One line of the program's answer, before `deadline`; a HandOver when none came.
std::expected<std::string, HandOver> answer_line(int fd, SteadyClock::time_point deadline,
                                                 std::chrono::milliseconds answer_time) {
    using Kind = HandOver::Kind;
    std::string answer;
    char byte = 0;
    // A byte at a time: what follows the line is not this step's.
    while (!answer.ends_with('\n')) {
        if (answer.size() > kMaxAnswerBytes) return std::unexpected(HandOver{Kind::Failed, "its answer is too long"});
        if (!fs::wait_ready(fd, POLLIN, deadline))
            return std::unexpected(HandOver{
                Kind::Silent,
                fmt::format("it did not answer within {:g} s", static_cast<double>(answer_time.count()) / 1000)});
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got > 0) {
            answer.push_back(byte);
        } else if (got == 0) {
            return std::unexpected(HandOver{Kind::Unreached, "it closed the connection without answering"});
        } else if (errno != EINTR && errno != EAGAIN) {
            return std::unexpected(HandOver{Kind::Unreached, os_text(errno)});
        }
    }
    answer.pop_back();
    return answer;
}

HandOver final_answer(std::string_view answer) {
    using Kind = HandOver::Kind;
    if (answer == kOk) return {Kind::Delivered, {}};
    if (answer == kLeaving) return {Kind::Leaving, "it is ending"};
    if (answer.starts_with(kError)) return {Kind::Refused, std::string(answer.substr(kError.size()))};
    return {Kind::Failed, "its answer was not understood"};
}

HandOver hand_over(const stdfs::path& root, int dir_fd, const Request& request, std::chrono::milliseconds answer_time) {
    using Kind = HandOver::Kind;
    fs::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return {Kind::Failed, os_text(errno)};
    const sockaddr_un address = socket_address(root, dir_fd);
    // Not blocking: a program whose queue is full is tried again, like one not listening yet.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        std::string in_place = not_a_socket(root, dir_fd);
        return {Kind::Unreached, in_place.empty() ? os_text(error) : std::move(in_place)};
    }
    if (!peer_is_this_user(fd.get())) return {Kind::Failed, "its socket belongs to another user"};

    const auto deadline = SteadyClock::now() + answer_time;
    if (const int error = send_all(fd.get(), request_text(request), deadline); error != 0) {
        if (error == ETIMEDOUT) return {Kind::Failed, "it took no request"};
        return {Kind::Unreached, os_text(error)};
    }
    auto ready = answer_line(fd.get(), deadline, answer_time);
    if (!ready) return ready.error();
    if (*ready != kReady) return final_answer(*ready);

    // From here on the program acts on the request whenever it reads this "go", so the launch has handed it
    // over once it is sent: only a program that closed the connection first (it took too long) has not.
    if (const int error = send_all(fd.get(), fmt::format("{}\n", kGo), SteadyClock::now() + kAnswerTime); error != 0)
        return {error == ETIMEDOUT ? Kind::Failed : Kind::Unreached, os_text(error)};
    auto done = answer_line(fd.get(), std::max(deadline, SteadyClock::now() + kAnswerTime), answer_time);
    if (done) return final_answer(*done);
    if (done.error().kind == Kind::Silent) return {Kind::Delivered, {}};
    return done.error();
}

}  // namespace

// ------------------------------------------------------------------------------------------ requests

std::string request_text(const Request& request) {
    std::string text;
    if (request.show) text.append(kShow).push_back('\n');
    for (const std::string& link : request.links) text.append(kOpen).append(link).push_back('\n');
    text.push_back('\n');
    return text;
}

std::expected<Request, std::string> parse_request(std::string_view text) {
    if (text.size() > kMaxRequestBytes) return std::unexpected(fmt::format("the request is longer than {} bytes", kMaxRequestBytes));
    Request request;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return std::unexpected("the request does not end with an empty line");
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            if (at != text.size()) return std::unexpected("the request goes on after its empty line");
            return request;
        }
        if (line == kShow) {
            request.show = true;
        } else if (line.starts_with(kOpen)) {
            const std::string_view link = line.substr(kOpen.size());
            if (link.size() > kMaxLinkBytes)
                return std::unexpected(fmt::format("a link is longer than {} bytes", kMaxLinkBytes));
            if (text::has_ascii_control(link)) return std::unexpected("a link holds a control character");
            if (request.links.size() == kMaxLinks)
                return std::unexpected(fmt::format("the request has more than {} links", kMaxLinks));
            request.links.emplace_back(link);
        } else {
            return std::unexpected("the request has a line that is neither \"show\" nor \"open <link>\"");
        }
    }
}

// ------------------------------------------------------------------------------------------ the claim

struct Claim::Impl {
    // A launch that has connected and not yet sent its whole request, or not yet its "go".
    struct Connection {
        fs::Descriptor fd;
        std::string text;
        SteadyClock::time_point deadline;
        // Answered "ready": waits for "go".
        std::optional<Request> ready;
    };

    stdfs::path root;
    fs::Descriptor dir;
    fs::Descriptor lock;
    fs::Descriptor listener;
    struct stat bound {};
    fs::Descriptor wake;
    Claim::Deliver deliver;
    std::thread serving;
    // Held while a request is delivered; `leaving` is set under it, so nothing is delivered once it is.
    std::mutex delivering;
    bool leaving = false;
    // Serving thread only.
    std::vector<Connection> waiting;
    SteadyClock::time_point socket_checked;
    bool socket_lost = false;

    void serve_loop();
    void take_connections();
    // Reads what `connection` has sent and takes it a step further; true when it is done with (answered,
    // gone or refused).
    bool read_request(Connection& connection);
    // Answers a whole request: "ready" (true), or the reason it goes no further.
    bool answer_request(Connection& connection);
    // Acts on a request on its "go".
    void act(Connection& connection);
    void answer(int fd, std::string_view text);
    bool is_leaving();
    void keep_socket_in_place();
};

// Launches are served side by side: each connection is read as its bytes come, so that peers that
// connect and stay silent (or stop half-way) hold up no other launch; each has a short time for its
// request, and the oldest silent one makes room when too many wait.
void Claim::Impl::serve_loop() {
    socket_checked = SteadyClock::now();
    std::vector<pollfd> entries;
    for (;;) {
        const auto now = SteadyClock::now();
        // What has arrived is read before a connection's time is judged: a "go" sent in time while this
        // program was stopped is acted on, as its launch has reported the hand-over made.
        std::erase_if(waiting, [&](Connection& connection) {
            if (connection.deadline > now) return false;
            return read_request(connection) || connection.deadline <= now;
        });
        if (now - socket_checked >= kSocketCheckInterval) {
            keep_socket_in_place();
            socket_checked = now;
        }
        auto until = socket_checked + kSocketCheckInterval;
        entries.assign({{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}});
        for (const Connection& connection : waiting) {
            entries.push_back({connection.fd.get(), POLLIN, 0});
            until = std::min(until, connection.deadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        // Connections first, as they stood when polled; new ones are read on arrival.
        std::size_t at = 0;
        std::erase_if(waiting, [&](Connection& connection) {
            const short revents = entries[2 + at++].revents;
            return revents != 0 && read_request(connection);
        });
        if (entries[0].revents != 0) take_connections();
    }
}

void Claim::Impl::take_connections() {
    for (;;) {
        fs::Descriptor peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (peer.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the launch stays queued, and is taken once some are free again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) clock::sleep_for(kRetryInterval);
            return;
        }
        // Only the user's own launches are heard.
        if (!peer_is_this_user(peer.get())) continue;
        Connection connection{std::move(peer), {}, SteadyClock::now() + kRequestTime, std::nullopt};
        if (read_request(connection)) continue;
        if (waiting.size() == kMaxWaiting) waiting.erase(waiting.begin());
        waiting.push_back(std::move(connection));
    }
}

bool Claim::Impl::read_request(Connection& connection) {
    char buffer[4096];
    for (;;) {
        const std::size_t end = connection.ready ? connection.text.find('\n') : request_end(connection.text);
        if (end != std::string::npos) {
            if (connection.ready) {
                act(connection);
                return true;
            }
            if (!answer_request(connection)) return true;
            continue;
        }
        if (connection.text.size() > kMaxRequestBytes) {
            if (connection.ready) return true;
            (void)answer_request(connection);
            return true;
        }
        const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno != EAGAIN;
        }
        connection.text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool Claim::Impl::is_leaving() {
    std::lock_guard held(delivering);
    return leaving;
}

bool Claim::Impl::answer_request(Connection& connection) {
    // Nothing may follow the request before its "ready".
    auto request = parse_request(connection.text);
    connection.text.clear();
    if (!request) {
        answer(connection.fd.get(), fmt::format("{}{}\n", kError, request.error()));
        return false;
    }
    if (is_leaving()) {
        answer(connection.fd.get(), fmt::format("{}\n", kLeaving));
        return false;
    }
    connection.ready = std::move(*request);
    connection.deadline = SteadyClock::now() + kRequestTime;
    answer(connection.fd.get(), fmt::format("{}\n", kReady));
    return true;
}

void Claim::Impl::act(Connection& connection) {
    if (std::string_view(connection.text).substr(0, connection.text.find('\n')) != kGo) {
        answer(connection.fd.get(), fmt::format("{}the launch sent neither \"go\" nor its end\n", kError));
        return;
    }
    std::string reply;
    {
        std::lock_guard held(delivering);
        if (leaving) {
            reply = fmt::format("{}\n", kLeaving);
        } else {
            std::expected<void, std::string> done;
            try {
                done = deliver(*connection.ready);
            } catch (const std::exception& e) {
                done = std::unexpected(std::string(e.what()));
            }
            reply = done ? fmt::format("{}\n", kOk) : fmt::format("{}{}\n", kError, done.error());
        }
    }
    answer(connection.fd.get(), reply);
}

void Claim::Impl::answer(int fd, std::string_view text) {
    (void)send_all(fd, text, SteadyClock::now() + kAnswerTime);
}

// A socket whose name was removed or replaced (a cleaner of old files, a user tidying up) is put back, so
// that later launches keep finding the program. What cannot be replaced (a directory that holds anything)
// is left alone, said once on standard error, and named by the launches that fail to reach this program.
void Claim::Impl::keep_socket_in_place() {
    struct stat now {};
    const bool named = ::fstatat(dir.get(), kSocketName, &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (named && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino) return;
    struct stat fresh {};
    auto again = listen_at(root, dir.get(), fresh);
    if (!again) {
        if (!socket_lost)
            fmt::print(stderr,
                       "[instance] cannot put the socket {} back: {}; later launches cannot reach this program\n",
                       (root / kFolder / kSocketName).string(), again.error());
        socket_lost = true;
        return;
    }
    socket_lost = false;
    listener = std::move(*again);
    bound = fresh;
}

Claim::Claim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Claim::~Claim() {
    stop_serving();
    impl_->listener = fs::Descriptor();
    // The lock is still held: no later program has put a socket of its own here yet.
    ::unlinkat(impl_->dir.get(), kSocketName, 0);
}

void Claim::serve(Deliver deliver) {
    if (impl_->serving.joinable()) return;
    impl_->deliver = std::move(deliver);
    impl_->serving = std::thread([impl = impl_.get()] { impl->serve_loop(); });
}

void Claim::leave() {
    std::lock_guard held(impl_->delivering);
    impl_->leaving = true;
}

void Claim::stop_serving() {
    if (!impl_->serving.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(impl_->wake.get(), &one, sizeof one);
    impl_->serving.join();
}

const stdfs::path& Claim::root() const { return impl_->root; }

// ------------------------------------------------------------------------------------------ launching

namespace {

// The lock is ours: listen on a fresh socket beside it. A socket left by a program that ended without
// removing it is replaced.
std::expected<std::unique_ptr<Claim>, std::string> take(const stdfs::path& root, fs::Descriptor dir, fs::Descriptor lock) {
    struct stat bound {};
    auto listener = listen_at(root, dir.get(), bound);
    if (!listener) return std::unexpected(listener.error());
    fs::Descriptor wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) return std::unexpected(os_text(errno));

    auto impl = std::make_unique<Claim::Impl>();
    impl->root = root;
    impl->dir = std::move(dir);
    impl->lock = std::move(lock);
    impl->listener = std::move(*listener);
    impl->bound = bound;
    impl->wake = std::move(wake);
    return std::make_unique<Claim>(std::move(impl));
}

}  // namespace

Launch claim_or_hand_over(const stdfs::path& root, const Request& request, const Patience& patience) {
    auto cannot_take = [&](const std::string& why) {
        return Launch{nullptr, fmt::format("cannot take the data root {}: {}", root.string(), why)};
    };
    auto dir = open_folder(root);
    if (!dir) return cannot_take(dir.error());
    fs::Descriptor lock(::openat(dir->get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return cannot_take(os_text(errno));

    // A request the program would refuse is not sent at all.
    const std::string text = request_text(request);
    std::string refusal;
    if (text.size() > kMaxRequestBytes)
        refusal = fmt::format("its request takes {} bytes, more than the {} bytes a launch may hand over", text.size(),
                              kMaxRequestBytes);
    else if (auto checked = parse_request(text); !checked)
        refusal = checked.error();

    std::int64_t give_up_ms = clock::monotonic_ms() + patience.reach.count();
    bool leaving = false;
    // Why the last try did not reach the program; empty before the first.
    std::string unreached;
    for (;;) {
        // Tried once more after the last attempt, so that a program that ends just then is followed.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto claim = take(root, std::move(*dir), std::move(lock));
            if (!claim) return cannot_take(claim.error());
            return Launch{std::move(*claim), {}};
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return cannot_take(os_text(errno));

        if (!unreached.empty() && clock::monotonic_ms() >= give_up_ms) {
            if (leaving)
                return Launch{nullptr, fmt::format("the program running on the data root {} is ending but still held "
                                                   "it after {} s",
                                                   root.string(), patience.leaving.count() / 1000)};
            return Launch{nullptr, fmt::format("the data root {} is in use by another running program, which could "
                                               "not be reached: {}",
                                               root.string(), unreached)};
        }
        if (!refusal.empty())
            return Launch{nullptr, fmt::format("the program running on the data root {} cannot take this launch: {}",
                                               root.string(), refusal)};
        const HandOver handed = hand_over(root, dir->get(), request, patience.answer);
        switch (handed.kind) {
            case HandOver::Kind::Delivered:
                return Launch{};
            case HandOver::Kind::Refused:
                return Launch{nullptr, fmt::format("the program running on the data root {} refused this launch: {}",
                                                   root.string(), handed.text)};
            case HandOver::Kind::Failed:
            case HandOver::Kind::Silent:
                return Launch{nullptr, fmt::format("the data root {} is in use by another running program: {}",
                                                   root.string(), handed.text)};
            case HandOver::Kind::Leaving:
                // This launch runs in its place once it has gone.
                if (!leaving) give_up_ms = clock::monotonic_ms() + patience.leaving.count();
                leaving = true;
                break;
            case HandOver::Kind::Unreached:
                break;
        }
        // A program that has only just taken the lock, or is ending, holds it without listening.
        unreached = handed.text;
        clock::sleep_for(kRetryInterval);
    }
}

}  // namespace nuvra::single_instance
