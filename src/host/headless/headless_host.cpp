#include "host/headless/headless_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "host/assets.hpp"
#include "host/headless/call_ledger.hpp"
#include "host/headless/open_route.hpp"
#include "host/headless/request_intake.hpp"
#include "host/opener.hpp"
#include "ipc/call_text.hpp"
#include "ipc/claim_fence.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/page_presence.hpp"

namespace nuvra::host {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kBridgePath = "/__nuvra/bridge.js";
constexpr std::string_view kBridgeTag = "<script src=\"/__nuvra/bridge.js\"></script>";
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// How often an event stream with nothing to send looks whether its page has hung up.
constexpr auto kHangUpCheck = std::chrono::seconds(1);
// Deliveries kept for pages that follow no event stream at the moment, so that a page reconnecting gets them.
constexpr std::size_t kBacklogLimit = 256;

// ------------------------------------------------------------------------------------------ helpers


// The request target's path after `prefix`, decoded; the query is left out.
std::optional<std::string> decoded_tail(const httplib::Request& req, std::string_view prefix) {
    std::string_view target = req.target;
    target = target.substr(0, target.find('?'));
    if (!target.starts_with(prefix)) return std::nullopt;
    return http::percent_decode(target.substr(prefix.size()));
}

// Types of the local files the page shows or reads: pictures, media, documents.
std::string_view local_content_type(const stdfs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".avif", "image/avif"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".pdf", "application/pdf"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".json", "application/json"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    const std::string extension = text::ascii_lower(path.extension().string());
    for (const auto& [ext, type] : kTypes)
        if (extension == ext) return type;
    return "application/octet-stream";
}

// index.html with the bridge script loaded before the page's first script.
std::string with_bridge_tag(std::string html) {
    const std::string lower = text::ascii_lower(html);
    std::size_t at = lower.find("<script");
    if (at == std::string::npos) at = lower.find("</head>");
    if (at == std::string::npos) at = 0;
    html.insert(at, kBridgeTag);
    return html;
}

// Answers are sent as they are: the library would otherwise compress a text answer for every request
// that accepts it, at Brotli's slowest setting, which costs seconds for the page's script. Bytes handed
// to a provider are not compressed.
void send_held(httplib::Response& res, std::string_view bytes, std::string_view content_type,
               std::shared_ptr<const void> owner) {
    if (bytes.empty()) return res.set_content(std::string(), std::string(content_type));
    res.set_content_provider(bytes.size(), std::string(content_type),
                             [bytes, owner = std::move(owner)](std::size_t offset, std::size_t length,
                                                               httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + offset, length);
                             });
}

// `bytes` outlives every answer: an embedded asset, one decompressed once, or the host's own.
void send_lasting(httplib::Response& res, std::string_view bytes, std::string_view content_type) {
    send_held(res, bytes, content_type, nullptr);
}

void send(httplib::Response& res, std::string body, std::string_view content_type) {
    auto owned = std::make_shared<const std::string>(std::move(body));
    send_held(res, *owned, content_type, owned);
}

void answer_text(httplib::Response& res, int status, std::string_view body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    send(res, std::string(body), "text/plain; charset=utf-8");
}

std::string ipc_answer(const ipc::Reply& reply) {
    json_record::OrderedJson answer = json_record::OrderedJson::object();
    if (reply) {
        answer["ok"] = true;
        answer["value"] = *reply;
    } else {
        answer["ok"] = false;
        answer["error"] = reply.error();
    }
    return json_record::dump(answer);
}

std::string event_line(const nlohmann::json& delivery) {
    auto part = [&](const char* key) {
        auto it = delivery.find(key);
        return it == delivery.end() ? std::string("null") : json_record::dump(*it);
    };
    return fmt::format("data: {{\"event\":{},\"id\":{},\"handler\":{},\"payload\":{}}}\n\n", part("event"),
                       part("id"), part("handler"), part("payload"));
}

// ------------------------------------------------------------------------------------------ signals

std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void wake_on_signal(int) {
    const int fd = g_wake_fd.load();
    if (fd < 0) return;
    const int saved = errno;
    [[maybe_unused]] const auto written = ::write(fd, "s", 1);
    errno = saved;
}

// SIGINT and SIGTERM write one byte to `fd` while this lives; the previous handlers come back after.
class SignalWake {
public:
    explicit SignalWake(int fd) {
        g_wake_fd.store(fd);
        struct sigaction action {};
        action.sa_handler = wake_on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &previous_int_);
        sigaction(SIGTERM, &action, &previous_term_);
    }
    ~SignalWake() {
        sigaction(SIGINT, &previous_int_, nullptr);
        sigaction(SIGTERM, &previous_term_, nullptr);
        g_wake_fd.store(-1);
    }
    SignalWake(const SignalWake&) = delete;
    SignalWake& operator=(const SignalWake&) = delete;

private:
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
};

// ------------------------------------------------------------------------------------------ events

// Event lines on their way to the pages that follow GET /events. A line for one page goes to that page's
// streams; a line for every page (an empty page) to every stream.
class EventHub {
public:
    struct Stream {
        std::string page;
        std::deque<std::string> lines;
    };

    void publish(const std::string& page, std::int64_t subscription, std::string line) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            bool taken = false;
            for (const auto& stream : streams_) {
                if (!page.empty() && stream->page != page) continue;
                stream->lines.push_back(line);
                taken = true;
            }
            if (!taken) {
                backlog_.push_back({page, subscription, std::move(line)});
                if (backlog_.size() > kBacklogLimit) backlog_.pop_front();
                return;
            }
        }
        wake_.notify_all();
    }

    // A stream of `page` (empty: one that names no page), with the lines kept for it meanwhile.
    std::shared_ptr<Stream> open(const std::string& page) {
        auto stream = std::make_shared<Stream>();
        stream->page = page;
        std::lock_guard lock(mutex_);
        std::erase_if(backlog_, [&](Kept& kept) {
            if (!kept.page.empty() && kept.page != page) return false;
            stream->lines.push_back(std::move(kept.line));
            return true;
        });
        streams_.push_back(stream);
        return stream;
    }

    void close(const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(mutex_);
        streams_.remove(stream);
    }

    // Of the deliveries kept for `page`, those of the subscriptions it holds: the others' callbacks are
    // gone (a load of the page before) or no longer listen.
    void keep_only(const std::string& page, const std::vector<std::int64_t>& held) {
        std::lock_guard lock(mutex_);
        std::erase_if(backlog_, [&](const Kept& kept) {
            return kept.page == page && std::ranges::find(held, kept.subscription) == held.end();
        });
    }

    // The stream's next lines, an empty list when `wait` passed without any, nothing once the hub is shut.
    std::optional<std::deque<std::string>> next(Stream& stream, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, wait, [&] { return closed_ || !stream.lines.empty(); });
        if (closed_) return std::nullopt;
        std::deque<std::string> lines;
        lines.swap(stream.lines);
        return lines;
    }

    void shut() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
    }

private:
    struct Kept {
        std::string page;
        std::int64_t subscription;
        std::string line;
    };

    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<std::shared_ptr<Stream>> streams_;
    // Lines for pages that follow no stream at the moment, the oldest dropped first.
    std::deque<Kept> backlog_;
    bool closed_ = false;
};

// The page named by an event stream, told to the page presence from the stream's start to its end. A
// stream that names no page, or a malformed id, tells nothing.
class PageFollowing {
public:
    PageFollowing(std::shared_ptr<ipc::PagePresence> presence, std::string page_id)
        : presence_(ipc::PagePresence::valid_page_id(page_id) ? std::move(presence) : nullptr),
          page_id_(std::move(page_id)) {
        if (presence_) presence_->opened(page_id_);
    }
    ~PageFollowing() {
        if (presence_) presence_->closed(page_id_);
    }
    PageFollowing(const PageFollowing&) = delete;
    PageFollowing& operator=(const PageFollowing&) = delete;

private:
    std::shared_ptr<ipc::PagePresence> presence_;
    std::string page_id_;
};

// ------------------------------------------------------------------------------------------ calls

// cpp-httplib's routing and answers, for requests that the intake has read whole.
class Router : public httplib::Server {
public:
    // The library takes a server without a listening socket for one that is shutting down, and then
    // streams no content: it is shown the intake's socket, which it never uses or closes.
    void serving_on(int listening_socket) { svr_sock_ = listening_socket; }

    // Answers the one request in `stream`; true when the connection may carry another.
    bool serve(httplib::Stream& stream) {
        bool connection_closed = false;
        return process_request(stream, false, connection_closed, {}) && !connection_closed;
    }
};

// The body of the request this thread is serving, as the intake holds it, and its connection.
thread_local HeldBody* held_body = nullptr;
thread_local httplib::Stream* serving_stream = nullptr;

struct Holding {
    Holding(HeldBody& body, httplib::Stream& stream) {
        held_body = &body;
        serving_stream = &stream;
    }
    ~Holding() {
        held_body = nullptr;
        serving_stream = nullptr;
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
};

// True when the peer of the request being served has closed its end of the connection: a browser does
// that to the requests of a page it leaves or loads anew, and no answer reaches that page any more. (A
// client that only shuts down its sending side after its request counts as gone too; browsers never do.)
bool caller_gone() {
    if (!serving_stream) return false;
    char byte = 0;
    const ssize_t got = ::recv(serving_stream->socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool bearer_matches(std::string_view header, std::string_view token) {
    constexpr std::string_view kScheme = "Bearer ";
    return header.size() > kScheme.size() && text::ascii_iequals(header.substr(0, kScheme.size()), kScheme) &&
           crypto::constant_time_equal(header.substr(kScheme.size()), token);
}

}  // namespace

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
    const auto colon = text.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
    if (host != kLoopback)
        return std::unexpected(fmt::format("the headless host listens on {} only, not {}", kLoopback, text));
    ListenAddress address;
    if (colon == std::string_view::npos) return address;
    const std::string_view port = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size())
        return std::unexpected(fmt::format("invalid port in listen address {}", text));
    return address;
}

namespace {

constexpr std::string_view kAddressFile = "headless-address";
// "127.0.0.1:65535\n" and a little room.
constexpr std::size_t kAddressFileLimit = 64;

}  // namespace

ListenAddress last_listen_address(const stdfs::path& config_dir) {
    ListenAddress any{.or_any_free = true};
    auto file = fs::open_regular_no_follow(config_dir / kAddressFile);
    if (!file) return any;
    char bytes[kAddressFileLimit];
    const ssize_t got = ::read(file->get(), bytes, sizeof bytes);
    if (got <= 0 || static_cast<std::size_t>(got) == sizeof bytes) return any;
    auto kept = parse_listen_address(text::trim(std::string_view(bytes, static_cast<std::size_t>(got))));
    if (!kept) return any;
    kept->or_any_free = true;
    return *kept;
}

std::expected<void, std::string> keep_listen_address(const stdfs::path& config_dir, std::uint16_t port) {
    if (auto made = fs::create_directories({config_dir}); made)
        return std::unexpected(fmt::format("cannot keep the listening address in {}: {}", config_dir.string(),
                                           made.message()));
    if (auto written = fs::write_replacing(config_dir / kAddressFile, fmt::format("{}:{}\n", kLoopback, port));
        !written)
        return std::unexpected(fmt::format("cannot keep the listening address: {}", written.error().display()));
    return {};
}

// ------------------------------------------------------------------------------------------ host

struct HeadlessHost::Impl {
    Impl(HeadlessHost& host, CoreParts parts, std::string run, std::unique_ptr<CallJournal> journal)
        : core(std::move(parts)),
          dispatcher(core.commands, core.state, host, core.runtime),
          bridge(dispatcher, launcher, core.workspaces_dir),
          ledger({[this](std::string_view name) { return bridge.takes_back(name); },
                  [this](const std::string& name, const std::string& answer) { undo(name, answer); }},
                 run, std::move(journal)),
          instance(std::move(run)) {}

    CoreParts core;
    opener::LogLauncher launcher;
    ipc::Dispatcher dispatcher;
    PageBridge bridge;
    CallLedger ledger;
    EventHub events;

    // This run of the program: the pages' event streams and load ids name it.
    std::string instance;
    std::string token;
    std::once_flag entry_page_made;
    std::optional<std::string> entry_page_bytes;
    std::uint16_t port = 0;
    std::string host_header;
    IntakeLimits limits;
    std::unique_ptr<RequestIntake> intake;
    Router server;

    int wake_read = -1;
    int wake_write = -1;

    std::mutex calls_mutex;
    std::set<std::shared_ptr<PendingCall>> calls;
    bool stopping = false;

    // A call's answer (as it was sent) that reached no page: what the command made for that page goes.
    void undo(const std::string& name, const std::string& answer) {
        auto sent = json_record::parse_ordered(answer);
        if (!sent || !sent->is_object() || sent->value("ok", false) != true || !sent->contains("value")) return;
        bridge.unanswered(name, ipc::Reply(std::move((*sent)["value"])));
    }

    ~Impl() {
        bridge.set_sink(nullptr);
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }

    bool authorized(const httplib::Request& req) const {
        if (bearer_matches(req.get_header_value("Authorization"), token)) return true;
        return req.has_param("token") && crypto::constant_time_equal(req.get_param_value("token"), token);
    }

    bool authorized(const RequestHead& head) const {
        if (auto header = head.header("Authorization"); header && bearer_matches(*header, token)) return true;
        auto param = head.query_param("token");
        return param && crypto::constant_time_equal(*param, token);
    }

    // Decides on a request from its head, before any of its body is read: another origin's page, and a
    // body without the token or over the limit, get no further. A head with the token marks its connection
    // as the page's, which the intake sheds last.
    Screening screen(const RequestHead& head) const {
        if (head.header("Host") != std::optional<std::string_view>(host_header))
            return {EarlyAnswer{403, "text/plain; charset=utf-8", "forbidden"}};
        const bool has_token = authorized(head);
        const bool has_body = head.content_length > 0 || head.header("Transfer-Encoding").has_value();
        if (!has_body) return {std::nullopt, has_token};
        if (!has_token) return {unauthorized(head.target)};
        if (head.content_length > limits.max_body_bytes)
            return {EarlyAnswer{413, "application/json",
                                ipc_answer(std::unexpected(
                                    fmt::format("the call's arguments take {} bytes; a call may carry at most {} bytes",
                                                head.content_length, limits.max_body_bytes)))}};
        return {std::nullopt, true};
    }

    void routes() {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // A page of another origin that resolves its name to this address is turned away here.
            if (req.get_header_value("Host") != host_header) {
                res.set_header("Connection", "close");
                answer_text(res, 403, "forbidden");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // A call's arguments are read where the intake holds them, not copied out of the stream first: a
        // staged file's worth of Base64 would otherwise be held twice more. (A call without a body comes
        // by the plain route.)
        server.Post(R"(/ipc/[\s\S]*)", [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& read) {
            if (held_body) {
                held_body->take();
                return serve_ipc(req, res, held_body->bytes());
            }
            std::string body;
            read([&body](const char* data, std::size_t size) {
                body.append(data, size);
                return true;
            });
            serve_ipc(req, res, body);
        });
        server.Post(R"(/ipc/[\s\S]*)",
                    [this](const httplib::Request& req, httplib::Response& res) { serve_ipc(req, res, req.body); });
        server.Get("/events",
                   [this](const httplib::Request& req, httplib::Response& res) { serve_events(req, res); });
        server.Get(R"(/asset/[\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) {
            serve_local_file(req, res);
        });
        server.Get(R"(/open/[\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req)) return answer_text(res, 401, "unauthorized");
            serve_open_route(req, res, core.workspaces_dir);
        });
        server.Get(R"([\s\S]*)",
                   [this](const httplib::Request& req, httplib::Response& res) { serve_page(req, res); });
    }

    // A call without the token is told why in the call's own form: a page opened before the token was
    // replaced reaches the same address, but holds the token before.
    static EarlyAnswer unauthorized(std::string_view target) {
        if (!target.starts_with("/ipc/")) return {401, "text/plain; charset=utf-8", "unauthorized"};
        return {401, "application/json",
                ipc_answer(std::unexpected(std::string(
                    "this page does not hold the running program's token (it was replaced, or another program "
                    "listens at this address): open the address the program printed when it started")))};
    }

    void serve_ipc(const httplib::Request& req, httplib::Response& res, std::string_view body) {
        if (!authorized(req)) {
            EarlyAnswer refusal = unauthorized(req.target);
            res.status = refusal.status;
            res.set_header("Cache-Control", "no-store");
            return send(res, std::move(refusal.body), refusal.content_type);
        }
        res.set_header("Cache-Control", "no-store");
        auto name = decoded_tail(req, "/ipc/");
        if (!name) {
            res.status = 400;
            send(res, ipc_answer(std::unexpected(std::string("invalid command name"))), "application/json");
            return;
        }
        std::vector<ipc::CallClaim> claims;
        if (req.has_param("claims")) {
            auto parsed = json_record::parse_external(req.get_param_value("claims"));
            auto read = parsed ? ipc::read_call_claims(*parsed)
                               : std::expected<std::vector<ipc::CallClaim>, std::string>(
                                     std::unexpected(std::string("invalid call claims: not JSON")));
            if (!read) {
                res.status = 400;
                send(res, ipc_answer(std::unexpected(std::move(read.error()))), "application/json");
                return;
            }
            claims = std::move(*read);
        }
        // A call sent again under its id is answered with what became of it; it never runs twice.
        const std::optional<CallId> id = req.has_param("call") ? CallId::parse(req.get_param_value("call")) : std::nullopt;
        const CallLedger::Asking asking = req.has_param("ask")     ? CallLedger::Asking::Only
                                          : req.has_param("again") ? CallLedger::Asking::Again
                                                                   : CallLedger::Asking::First;
        if (!id && asking != CallLedger::Asking::First) {
            // Whether it ran cannot be told without its id, so it is not run.
            res.status = 400;
            return send(res, ipc_answer(std::unexpected(std::string(CallLedger::kNoCallIdText))),
                        "application/json");
        }
        if (!id) return run_ipc(res, *name, body, std::move(claims));
        CallLedger::Joined joined = ledger.join(*id, *name, asking);
        using Kind = CallLedger::Joined::Kind;
        std::shared_ptr<const std::string> answer;
        switch (joined.kind) {
            case Kind::OtherCommand:
                res.status = 400;
                return send(res, ipc_answer(std::unexpected(std::string("this call id names another command"))),
                            "application/json");
            case Kind::Told:
                return send(res, ipc_answer(std::unexpected(std::string(joined.told))), "application/json");
            case Kind::Kept:
                answer = joined.answer;
                break;
            case Kind::Waits: {
                const ThreadPool::OutsideWait waiting;
                if (!waiting.admitted()) {
                    // Refused before it waited: the call's own answer is not this one.
                    ledger.handed(joined.call, false, nullptr);
                    return send(res, ipc_answer(std::unexpected(std::string(kTooManyCalls))), "application/json");
                }
                answer = std::make_shared<const std::string>(ipc_answer(joined.pending->wait()));
                break;
            }
            case Kind::Runs: {
                std::expected<nlohmann::json, ipc::ArgumentsRefusal> args = call_args(body);
                let_go_of_body();
                if (args) {
                    answer = std::make_shared<const std::string>(
                        ipc_answer(call(*name, std::move(*args), std::move(claims), joined.call, joined.pending)));
                    break;
                }
                // Arguments that are no call are its answer, as a body's refusal of them would be.
                res.status = args.error().too_large ? 413 : 400;
                const ipc::Reply reply = std::unexpected(std::move(args.error().text));
                ledger.finish(joined.call, reply);
                joined.pending->answer(reply);
                answer = std::make_shared<const std::string>(ipc_answer(reply));
                break;
            }
        }
        // The stop's refusal is not the call's answer, and the call's answer did not reach the page.
        const bool cut = joined.pending && joined.pending->cut_short();
        ledger.handed(joined.call, !cut && !caller_gone(), cut ? nullptr : answer);
        send_held(res, *answer, "application/json", answer);
    }

    // A call without an id: made, and undone when its answer finds no page.
    void run_ipc(httplib::Response& res, const std::string& name, std::string_view body,
                 std::vector<ipc::CallClaim> claims) {
        std::expected<nlohmann::json, ipc::ArgumentsRefusal> args = call_args(body);
        let_go_of_body();
        const ipc::Reply reply = args ? call(name, std::move(*args), std::move(claims))
                                      : ipc::Reply(std::unexpected(std::move(args.error().text)));
        if (!args) res.status = args.error().too_large ? 413 : 400;
        if (caller_gone()) bridge.unanswered(name, reply);
        send(res, ipc_answer(reply), "application/json");
    }

    // Once a call's arguments are read, the body they came in is not kept while the command runs: a long
    // text would otherwise be held once more for the whole call. `body` is not to be read after this.
    static void let_go_of_body() {
        if (held_body) held_body->let_go();
    }

    // A call's arguments: one JSON object, or none.
    static std::expected<nlohmann::json, ipc::ArgumentsRefusal> call_args(std::string_view body) {
        if (text::is_blank(body)) return nlohmann::json::object();
        auto parsed = ipc::parse_call_text(body);
        if (parsed && parsed->is_object()) return std::move(*parsed);
        return std::unexpected(ipc::refused_arguments(parsed ? std::string_view() : parsed.error()));
    }

    // The answers of calls that are not made.
    static constexpr std::string_view kShuttingDown = "the application is shutting down";
    static constexpr std::string_view kTooManyCalls =
        "too many calls are waiting for their answers; try again once some have ended";

    // How a call ends, once: the ledger notes it (for a call kept under its id), then its requests hear it.
    // A command may end after the stop answered its requests; the commands still running end before the
    // host goes (the runtime is shut down first), so the ledger is there to hear it.
    struct Ending {
        Ending(CallLedger& ledger, std::shared_ptr<CallLedger::Call> kept, std::shared_ptr<PendingCall> pending)
            : ledger(ledger), kept(std::move(kept)), pending(std::move(pending)) {}

        CallLedger& ledger;
        std::shared_ptr<CallLedger::Call> kept;
        std::shared_ptr<PendingCall> pending;
        std::atomic<bool> ended = false;
        // False once the dispatcher said that no thread took the call: its body never ran.
        std::atomic<bool> taken = true;

        void operator()(ipc::Reply reply, bool ran) {
            if (ended.exchange(true)) return;
            if (kept) ledger.finish(kept, reply, ran && taken.load());
            pending->answer(std::move(reply));
        }
    };

    // Makes the call and waits for its reply, which comes from the thread that ran the command. The wait
    // leaves the worker's place to other requests; when too many calls wait already, this one is refused
    // before it runs. A call kept under its id (`kept`) is waited for on `pending`, where the requests that
    // name it again wait too, and the ledger hears how its command ended, even after the stop answered
    // its requests.
    ipc::Reply call(const std::string& name, nlohmann::json args, std::vector<ipc::CallClaim> claims,
                    std::shared_ptr<CallLedger::Call> kept = nullptr, std::shared_ptr<PendingCall> pending = nullptr) {
        if (!pending) pending = std::make_shared<PendingCall>();
        auto ending = std::make_shared<Ending>(ledger, std::move(kept), pending);
        const ThreadPool::OutsideWait waiting;
        if (!waiting.admitted()) {
            (*ending)(std::unexpected(std::string(kTooManyCalls)), false);
            return pending->wait();
        }
        {
            std::unique_lock lock(calls_mutex);
            if (stopping) {
                lock.unlock();
                (*ending)(std::unexpected(std::string(kShuttingDown)), false);
                return pending->wait();
            }
            calls.insert(pending);
        }
        try {
            bridge.call(
                name, std::move(args), [ending](ipc::Reply reply) { (*ending)(std::move(reply), true); },
                std::move(claims), [ending] { ending->taken = false; });
        } catch (const std::exception& e) {
            (*ending)(std::unexpected(fmt::format("command {} failed: {}", name, e.what())), true);
        }
        ipc::Reply reply = pending->wait();
        std::lock_guard lock(calls_mutex);
        calls.erase(pending);
        return reply;
    }

    // Answers every call still waiting with the stop's refusal, and refuses new ones. Their commands run
    // on, and the ledger notes how each ends.
    void refuse_calls() {
        std::set<std::shared_ptr<PendingCall>> waiting;
        {
            std::lock_guard lock(calls_mutex);
            stopping = true;
            waiting = calls;
        }
        for (const auto& pending : waiting) pending->cut(std::unexpected(std::string(kShuttingDown)));
    }

    // GET /events?page=<id>&load=<id>: the page that follows the stream is alive for as long as it is
    // open, and hears the events of its own subscriptions. The answer says which program answers
    // (X-Nuvra-Core, new at every start) and which of the page's subscriptions it holds
    // (X-Nuvra-Listening, subscription ids separated by ","), so that a page can tell a program started
    // anew from its own stream cut and back, and make again the subscriptions that were ended while it
    // was away.
    void serve_events(const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req)) return answer_text(res, 401, "unauthorized");
        res.set_header("Cache-Control", "no-store");
        // An open stream leaves the worker's place to other requests for as long as it lasts.
        auto waiting = std::make_shared<ThreadPool::OutsideWait>();
        if (!waiting->admitted()) return answer_text(res, 503, "too many event streams are open");
        std::string page = req.get_param_value("page");
        std::string load = req.get_param_value("load");
        if (!ipc::PagePresence::valid_page_id(page)) page.clear();
        if (!ipc::PagePresence::valid_page_id(load)) load.clear();
        std::string listening;
        if (!page.empty()) {
            const std::vector<std::int64_t> held = bridge.page_following(page, load);
            events.keep_only(page, held);
            listening = fmt::format("{}", fmt::join(held, ","));
        }
        res.set_header("X-Nuvra-Core", instance);
        res.set_header("X-Nuvra-Listening", listening);
        auto stream = events.open(page);
        auto presence = std::make_shared<PageFollowing>(core.state.find<ipc::PagePresence>(), page);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, waiting, first = true, quiet = std::chrono::milliseconds(0)](
                std::size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    const std::string_view hello = ": events\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                auto lines = events.next(*stream, kHangUpCheck);
                if (!lines) return false;
                if (lines->empty()) {
                    // A page that is gone ends its stream within a check, not at the next keep-alive.
                    if (sink.is_writable && !sink.is_writable()) return false;
                    quiet += kHangUpCheck;
                    if (quiet < kKeepAliveComment) return true;
                    quiet = std::chrono::milliseconds(0);
                    const std::string_view comment = ": keep-alive\n\n";
                    return sink.write(comment.data(), comment.size());
                }
                quiet = std::chrono::milliseconds(0);
                for (const auto& line : *lines)
                    if (!sink.write(line.data(), line.size())) return false;
                return true;
            },
            [this, stream, presence](bool) {
                events.close(stream);
                if (!stream->page.empty()) bridge.page_left(stream->page);
            });
    }

    void serve_local_file(const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req)) return answer_text(res, 401, "unauthorized");
        auto path = decoded_tail(req, "/asset/");
        if (!path) return answer_text(res, 400, "bad path");
        // Opened once and checked where it lies, so a name swapped for a link is never read through.
        auto opened = opener::open_in_scope(*path, core.workspaces_dir);
        if (!opened) return answer_text(res, 404, "not found");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Security-Policy", std::string(assets::kLocalFilePolicy));
        const std::string type(local_content_type(opened->path));
        send_opened_file(res, std::move(opened->fd), opened->size, type);
    }

    // The page's files. What a browser that accepts Brotli is sent is the stored stream itself; any other
    // gets the original bytes, decompressed once. Files named after their content may be kept for good;
    // the entry page and the bridge are asked for again on every load.
    void serve_page(const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Security-Policy", std::string(assets::kContentSecurityPolicy));
        if (req.path == kBridgePath) {
            // A page's load ids name this run and the load's number in it (call_ledger.hpp).
            res.set_header("Cache-Control", "no-cache");
            return send(res, bridge_script({}, CallLedger::load_id_prefix(instance, ledger.serve_load())),
                        "text/javascript; charset=utf-8");
        }
        const assets::EmbeddedAsset* asset = assets::resolve(req.path);
        if (asset == nullptr) return answer_text(res, 500, "the page is missing from this build");
        const std::string_view type = assets::content_type_for(asset->key);
        if (asset->key == "/index.html") {
            const std::string* page = entry_page();
            if (page == nullptr) return answer_text(res, 500, "the page is missing from this build");
            res.set_header("Cache-Control", "no-cache");
            return send_lasting(res, *page, type);
        }
        res.set_header("Cache-Control", assets::is_content_named(asset->key) ? "public, max-age=31536000, immutable"
                                                                             : "no-cache");
        res.set_header("Vary", "Accept-Encoding");
        if (asset->compressed.size() < asset->original_size &&
            assets::accepts_brotli(req.get_header_value("Accept-Encoding"))) {
            res.set_header("Content-Encoding", "br");
            return send_lasting(res, asset->compressed, type);
        }
        auto original = assets::original_bytes(*asset);
        if (!original) return answer_text(res, 500, "the page is missing from this build");
        send_lasting(res, *original, type);
    }

    // index.html with the bridge script first, made once.
    const std::string* entry_page() {
        std::call_once(entry_page_made, [this] {
            const assets::EmbeddedAsset* index = assets::find("/index.html");
            auto original = index ? assets::original_bytes(*index) : std::nullopt;
            if (original) entry_page_bytes = with_bridge_tag(std::string(*original));
        });
        return entry_page_bytes ? &*entry_page_bytes : nullptr;
    }

};

HeadlessHost::HeadlessHost() = default;

HeadlessHost::~HeadlessHost() = default;

std::expected<std::unique_ptr<HeadlessHost>, std::string> HeadlessHost::create(CoreParts core,
                                                                               const ListenAddress& address,
                                                                               const IntakeLimits& limits,
                                                                               std::string token,
                                                                               const stdfs::path& calls_file) {
    if (address.host != kLoopback)
        return std::unexpected(
            fmt::format("the headless host listens on {} only, not {}", kLoopback, address.host));
    if (token.empty()) {
        auto made = crypto::random_hex(32);
        if (!made) return std::unexpected(fmt::format("no token for the headless host: {}", made.error().display()));
        token = std::move(*made);
    }
    // Which program answers a page's event stream: a page tells by it a program started anew at its address.
    auto instance = crypto::random_hex(16);
    if (!instance)
        return std::unexpected(fmt::format("no instance id for the headless host: {}", instance.error().display()));

    // The calls that started in runs before this one, and those of this run from now on.
    std::unique_ptr<CallJournal> journal;
    if (!calls_file.empty()) {
        auto opened = CallJournal::open(calls_file);
        if (opened)
            journal = std::move(*opened);
        else
            fmt::print(stderr, "[startup] the calls that start are not noted for a restart: {}\n", opened.error());
    }

    std::unique_ptr<HeadlessHost> host(new HeadlessHost());
    host->impl_ = std::make_unique<Impl>(*host, std::move(core), std::move(*instance), std::move(journal));
    Impl& impl = *host->impl_;
    impl.token = std::move(token);
    impl.limits = limits;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(fmt::format("headless host: {}", std::generic_category().message(errno)));
    impl.wake_read = fds[0];
    impl.wake_write = fds[1];

    auto intake = RequestIntake::bind(std::string(kLoopback), address.port, limits);
    if (!intake && address.port != 0 && address.or_any_free)
        intake = RequestIntake::bind(std::string(kLoopback), 0, limits);
    if (!intake) return std::unexpected(std::move(intake.error()));
    impl.intake = std::move(*intake);
    impl.port = impl.intake->port();
    impl.server.serving_on(impl.intake->listening_socket());
    impl.host_header = fmt::format("{}:{}", kLoopback, impl.port);

    // A page's connection stays open for as many requests as it makes, and closes when idle.
    impl.server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    impl.server.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count()));
    impl.server.set_payload_max_length(static_cast<std::size_t>(limits.max_body_bytes));
    impl.routes();
    impl.bridge.set_sink([&events = impl.events](const nlohmann::json& delivery, const std::string& page) {
        events.publish(page, delivery.value("id", std::int64_t{0}), event_line(delivery));
    });
    return host;
}

int HeadlessHost::run(Callbacks callbacks) {
    Impl& impl = *impl_;
    SignalWake signals(impl.wake_write);

    std::expected<void, std::string> ready;
    try {
        if (callbacks.setup) ready = callbacks.setup(url_arguments(impl.core.args));
    } catch (const std::exception& e) {
        ready = std::unexpected(std::string(e.what()));
    }
    if (!ready) {
        fmt::print(stderr, "[startup] fatal: {}\n", ready.error());
        return 1;
    }

    // What the pages' calls left behind is forgotten (and undone) once it has waited its while.
    std::jthread sweeping([&impl](std::stop_token stop) {
        while (clock::sleep_for(std::chrono::seconds(1), stop)) impl.ledger.sweep();
    });
    std::thread serving([&] {
        impl.intake->run([&impl](const RequestHead& head) { return impl.screen(head); },
                         [&impl](httplib::Stream& stream, HeldBody& body) {
                             const Holding holding(body, stream);
                             return impl.server.serve(stream);
                         });
    });
    fmt::print(stdout, "NUVRA_HEADLESS_URL={}\n", page_url());
    std::fflush(stdout);
    pollfd wake{impl.wake_read, POLLIN, 0};
    while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
    if (callbacks.shutdown_began) callbacks.shutdown_began();

    // Shutdown begins: the calls still waiting are answered, the event streams end and no request is
    // taken any more; the application hears of it before the requests still being answered are waited for.
    impl.refuse_calls();
    impl.events.shut();
    impl.intake->stop();
    try {
        if (callbacks.main_destroyed) callbacks.main_destroyed();
    } catch (const std::exception& e) {
        fmt::print(stderr, "[shutdown] {}\n", e.what());
    }
    serving.join();
    return 0;
}

void HeadlessHost::stop() {
    [[maybe_unused]] const auto written = ::write(impl_->wake_write, "s", 1);
}

std::uint16_t HeadlessHost::port() const {
    return impl_->port;
}

const std::string& HeadlessHost::token() const {
    return impl_->token;
}

std::string HeadlessHost::page_url() const {
    return fmt::format("http://{}:{}/?token={}", kLoopback, impl_->port, impl_->token);
}

PageBridge& HeadlessHost::bridge() {
    return impl_->bridge;
}

void HeadlessHost::emit(std::string_view event, const nlohmann::json& payload) {
    impl_->bridge.emit(event, payload);
}

std::expected<stdfs::path, std::string> HeadlessHost::resource_dir() {
    std::error_code ec;
    const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the executable: {}", ec.message()));
    const stdfs::path dir = exe.parent_path();
    const stdfs::path installed = (dir / ".." / "share" / "nuvra_ai_assistant").lexically_normal();
    if (stdfs::is_directory(installed, ec)) return installed;
    return dir;
}

}  // namespace nuvra::host
