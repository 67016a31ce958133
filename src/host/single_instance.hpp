#pragma once

// One running program per data root. The program that starts first takes an exclusive lock on
// `<data root>/instance/lock` (the folder is the user's own, mode 0700) and holds it for its whole life;
// beside the lock it listens on the Unix socket `<data root>/instance/socket` (mode 0600). A later launch
// on the same data root, of either kind (window or headless), finds the lock taken, hands its request to
// the running program through the socket and ends.
//
// A request is a few lines of text, each ending in "\n", closed by an empty line:
//   show            bring the window "main" to the front
//   open <link>     a link the launch was given, in the order given
// The hand-over takes two steps, so that a launch never reports a failure for a request the program acts
// on, nor success for one it does not, even when either side stops (SIGSTOP) half-way. The running
// program answers a well-formed request "ready\n"; the launch then sends "go\n", and only on "go" does the
// program act, answering "ok\n" once it has (every link kept), or "error <reason>\n". A launch that gives
// up before "ready" has sent no "go", and a program reads no further from a connection that has gone, so
// the request is dropped. A launch whose "go" went out but whose answer does not come in time reports the
// hand-over as made: the program acts on every "go" it reads. A request that is not well-formed (an
// unknown line, too many or too long links, more than kMaxRequestBytes) is answered "error <reason>\n" at
// once; a launch checks its own request first and goes no further with one the program would refuse.
// Once the program has begun to end it acts on no request and answers "leaving\n" (to a request or to
// its "go"): the launch then waits for the lock and runs in its place, its links with it. Only a peer of
// the same user is answered.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::single_instance {

inline constexpr std::size_t kMaxLinks = 64;
inline constexpr std::size_t kMaxLinkBytes = 4096;
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// What a later launch asks of the running program.
struct Request {
    bool show = false;
    std::vector<std::string> links;

    bool operator==(const Request&) const = default;
};

// The request's text, as sent.
std::string request_text(const Request& request);

// Reads a whole request (up to and including its empty line). Errors name what was refused.
std::expected<Request, std::string> parse_request(std::string_view text);

// The data root, held by this process until the object goes.
class Claim {
public:
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // What becomes of a request handed over: nothing when it was acted on, else why not (the launch is
    // told).
    using Deliver = std::function<std::expected<void, std::string>(const Request&)>;

    // From now on answers later launches on a thread of its own: each well-formed request is passed to
    // `deliver` on that thread, then answered. Launches that came earlier wait in the socket's queue.
    void serve(Deliver deliver);
    // The program has begun to end: from now on launches are told so and nothing more is delivered (a
    // delivery under way has ended when this returns). Any thread.
    void leave();
    // Stops answering and waits for the thread; the data root stays held until the object goes.
    void stop_serving();

    const std::filesystem::path& root() const;

    // Made only by claim_or_hand_over.
    struct Impl;
    explicit Claim(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// How long a later launch keeps trying.
struct Patience {
    // To reach the running program (or to find the data root free), while the lock stays taken.
    std::chrono::milliseconds reach = std::chrono::seconds(5);
    // For the running program's answer once connected; one that is still starting answers when ready.
    std::chrono::milliseconds answer = std::chrono::seconds(60);
    // For the lock, once the running program has said that it is ending.
    std::chrono::milliseconds leaving = std::chrono::seconds(30);
};

// The outcome of a launch.
struct Launch {
    // Held when this process took the data root; empty when the running program took the request.
    std::unique_ptr<Claim> claim;
    // Why the launch can go no further (set only when there is neither claim nor hand-over); the text
    // names the data root.
    std::string error;

    bool handed_over() const { return !claim && error.empty(); }
};

// Takes the data root for this process or hands `request` to the program that holds it. The folder
// `instance` is created below `root` as needed (and `root` with it).
Launch claim_or_hand_over(const std::filesystem::path& root, const Request& request, const Patience& patience = {});

}  // namespace nuvra::single_instance
