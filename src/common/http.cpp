#include "common/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/c_handle.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"

namespace nuvra::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using EasyHandle = CHandle<CURL, curl_easy_cleanup>;
using Slist = CHandle<curl_slist, curl_slist_free_all>;
using UrlHandle = CHandle<CURLU, curl_url_cleanup>;
using Mime = CHandle<curl_mime, curl_mime_free>;
using CurlString = CHandle<char, curl_free>;
using MultiHandle = CHandle<CURLM, curl_multi_cleanup>;

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

HttpError url_error(CURLUcode code) {
    return HttpError(HttpError::Kind::InvalidUrl, fmt::format("invalid URL: {}", curl_url_strerror(code)));
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    CurlString owned(raw);
    return std::string(owned.get());
}

// ---------------------------------------------------------------- request checks

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != ':';
    });
}

bool valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool valid_resolve_entry(std::string_view entry) {
    auto first = entry.find(':');
    if (first == std::string_view::npos || first == 0) return false;
    auto second = entry.find(':', first + 1);
    if (second == std::string_view::npos || second + 1 >= entry.size()) return false;
    auto port = entry.substr(first + 1, second - first - 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc() && end == port.data() + port.size() && value > 0 && value <= 65535;
}

// The caller's headers that may follow a redirect to another origin. Content-Type also needs the body
// to go along (is_body_header).
constexpr std::array<std::string_view, 4> kCrossOriginHeaders = {"Accept", "Accept-Language", "User-Agent",
                                                                 "Content-Type"};

bool follows_across_origins(std::string_view name) {
    return std::any_of(kCrossOriginHeaders.begin(), kCrossOriginHeaders.end(),
                       [&](std::string_view allowed) { return text::ascii_iequals(name, allowed); });
}

bool is_body_header(std::string_view name) {
    return text::ascii_iequals(name, "Content-Type") || text::ascii_iequals(name, "Content-Length");
}

// The directory of hashed system CA certificates OpenSSL can look up lazily.
const char* system_ca_directory() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return (info && info->capath) ? info->capath : "/etc/ssl/certs";
}

// ---------------------------------------------------------------- body delivery

enum class Mode { Collect, Lines, Chunks };

struct Sink {
    Mode mode = Mode::Collect;
    const LineHandler* on_line = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    const HeadHandler* on_head = nullptr;
};

// Splits a byte stream into lines ended by LF, CR LF or a lone CR, across chunk boundaries.
class LineSplitter {
  public:
    // False once the handler asks to stop.
    bool feed(std::string_view data, const LineHandler& handler) {
        if (after_cr_ && !data.empty()) {
            if (data.front() == '\n') data.remove_prefix(1);
            after_cr_ = false;
        }
        while (!data.empty()) {
            auto end = data.find_first_of("\r\n");
            if (end == std::string_view::npos) {
                pending_.append(data);
                return true;
            }
            bool keep_going;
            if (pending_.empty()) {
                keep_going = handler(data.substr(0, end));
            } else {
                pending_.append(data.substr(0, end));
                keep_going = handler(pending_);
                pending_.clear();
            }
            std::size_t next = end + 1;
            if (data[end] == '\r') {
                if (next == data.size()) {
                    after_cr_ = true;
                } else if (data[next] == '\n') {
                    ++next;
                }
            }
            data.remove_prefix(next);
            if (!keep_going) return false;
        }
        return true;
    }

    void finish(const LineHandler& handler) {
        if (!pending_.empty()) handler(pending_);
        pending_.clear();
    }

  private:
    std::string pending_;
    bool after_cr_ = false;
};

// ---------------------------------------------------------------- one hop

struct Hop {
    Method method = Method::Get;
    std::string url;
    bool send_body = true;
    bool cross_origin = false;  // the chain has left the request's origin
    // Under an address rule: the host and port pinned to the checked address the hop must reach.
    std::optional<std::string> pin;
    std::optional<IpAddress> peer;
};

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why we cut a transfer short ourselves.
enum class Stop { None, FollowRedirect, TooLarge, ByCaller, Cancelled, HandlerFailed, WrongPeer };

class Transfer {
  public:
    Transfer(const Request& request, const Sink& sink, const Hop& hop)
        : request_(request), sink_(sink), hop_(hop) {
        response_.effective_url = hop.url;
    }

    // Runs the hop. On success, either redirect_location() is set or response() is final.
    std::expected<void, HttpError> run(std::optional<Clock::time_point> deadline, const std::string& origin);

    const std::optional<std::string>& redirect_location() const { return redirect_location_; }
    Response& response() { return response_; }

  private:
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user);
    CURLcode perform(CURL* easy);

    bool on_header_line(std::string_view line);
    bool on_head_complete();
    bool on_body(std::string_view data);

    std::expected<void, HttpError> configure(CURL* easy, const std::string& origin);
    HttpError failure(CURLcode code, const char* message, const std::string& origin) const;

    const Request& request_;
    const Sink& sink_;
    const Hop& hop_;

    Response response_;
    long status_ = 0;
    bool head_done_ = false;
    bool stream_body_ = false;
    std::size_t body_bytes_ = 0;
    LineSplitter splitter_;
    std::string last_header_;
    std::optional<std::string> redirect_location_;
    Stop stop_ = Stop::None;
    CURL* easy_ = nullptr;  // while the transfer runs

    // Everything libcurl reads during the transfer; released after the easy handle.
    Slist header_list_;
    Slist resolve_list_;
    Mime mime_;
};

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    try {
        return self.on_header_line(std::string_view(data, length)) ? length : 0;
    } catch (...) {
        self.stop_ = Stop::HandlerFailed;
        return 0;
    }
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    try {
        return self.on_body(std::string_view(data, length)) ? length : CURL_WRITEFUNC_ERROR;
    } catch (...) {
        self.stop_ = Stop::HandlerFailed;
        return CURL_WRITEFUNC_ERROR;
    }
}

// curl_easy_perform, driven by hand so that a stop request wakes the wait at once.
CURLcode Transfer::perform(CURL* easy) {
    MultiHandle multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;

    struct Wake {
        CURLM* multi;
        void operator()() const noexcept { curl_multi_wakeup(multi); }
    };
    std::optional<std::stop_callback<Wake>> wake;
    if (request_.stop.stop_possible()) wake.emplace(request_.stop, Wake{multi.get()});

    CURLcode result = CURLE_OK;
    for (int running = 1;;) {
        if (request_.stop.stop_requested()) {
            stop_ = Stop::Cancelled;
            break;
        }
        if (CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            break;
        }
        if (CURLMcode code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); code != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    wake.reset();
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

bool Transfer::on_header_line(std::string_view line) {
    if (head_done_) return true;  // trailers after a chunked body
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx response may come before the final one.
        auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        status_ = status;
        response_.headers.clear();
        return true;
    }
    if (line == "\r\n" || line == "\n") {
        // The end of a head; an interim 1xx head is followed by another.
        if (status_ >= 100 && status_ < 200) return true;
        return on_head_complete();
    }
    std::string_view content = trim_ows(line);
    if (content.empty()) return true;
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: continue the previous value.
        if (!last_header_.empty()) {
            auto found = response_.headers.find(last_header_);
            if (found != response_.headers.end() && !found->second.empty()) {
                found->second.back().append(" ").append(content);
            }
        }
        return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    last_header_ = text::ascii_lower(trim_ows(line.substr(0, colon)));
    response_.headers[last_header_].emplace_back(trim_ows(line.substr(colon + 1)));
    return true;
}

bool Transfer::on_head_complete() {
    head_done_ = true;
    response_.status = status_;
    if (char* peer = nullptr; easy_ && curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer)
        response_.peer_address = peer;
    // Whatever came between, the connection must have reached the address that was checked.
    if (hop_.peer && IpAddress::parse(response_.peer_address) != hop_.peer) {
        stop_ = Stop::WrongPeer;
        return false;
    }

    if (request_.redirects != RedirectPolicy::None && is_followed_redirect(status_)) {
        if (auto location = response_.header("location")) {
            redirect_location_ = std::string(*location);
            stop_ = Stop::FollowRedirect;
            return false;
        }
    }

    if (request_.max_body_size && hop_.method != Method::Head) {
        if (auto length = response_.header("content-length")) {
            std::uint64_t declared = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (ec == std::errc() && declared > *request_.max_body_size) {
                stop_ = Stop::TooLarge;
                return false;
            }
        }
    }

    if (sink_.mode != Mode::Collect) {
        if (sink_.on_head && *sink_.on_head && !(*sink_.on_head)(response_)) {
            stop_ = Stop::ByCaller;
            return false;
        }
        stream_body_ = response_.ok();
    }
    return true;
}

bool Transfer::on_body(std::string_view data) {
    if (!head_done_ && !on_head_complete()) return false;
    if (request_.stop.stop_requested()) {
        stop_ = Stop::Cancelled;
        return false;
    }
    body_bytes_ += data.size();
    if (request_.max_body_size && body_bytes_ > *request_.max_body_size) {
        stop_ = Stop::TooLarge;
        return false;
    }
    if (!stream_body_) {
        response_.body.append(data);
        return true;
    }
    bool keep_going =
        sink_.mode == Mode::Lines ? splitter_.feed(data, *sink_.on_line) : (*sink_.on_chunk)(data);
    if (!keep_going) stop_ = Stop::ByCaller;
    return keep_going;
}

std::expected<void, HttpError> Transfer::configure(CURL* easy, const std::string& origin) {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };

    set(CURLOPT_URL, hop_.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, request_.https_only ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request_.connect_timeout.count() > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count()));
    }
    if (request_.stall_timeout.count() > 0) {
        // Less than one byte a second for the whole span: no byte arrived for that long.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>((request_.stall_timeout.count() + 999) / 1000));
    }

    set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));

    // Method and body.
    const bool with_body = hop_.send_body && !std::holds_alternative<std::monostate>(request_.body);
    switch (hop_.method) {
        case Method::Get:
            set(CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            set(CURLOPT_NOBODY, 1L);
            break;
        default:
            if (hop_.method != Method::Post) set(CURLOPT_CUSTOMREQUEST, method_name(hop_.method).data());
            break;
    }
    const bool sends_empty_body = !with_body && (hop_.method == Method::Post || hop_.method == Method::Put ||
                                                 hop_.method == Method::Patch);
    if (sends_empty_body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        set(CURLOPT_POSTFIELDS, "");
    } else if (with_body) {
        if (const auto* raw = std::get_if<Body>(&request_.body)) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->data.size()));
            set(CURLOPT_POSTFIELDS, raw->data.data());
        } else if (const auto* form = std::get_if<Multipart>(&request_.body)) {
            mime_.reset(curl_mime_init(easy));
            if (!mime_) return std::unexpected(HttpError(HttpError::Kind::Other, "out of memory"));
            for (const Part& part : form->parts) {
                curl_mimepart* item = curl_mime_addpart(mime_.get());
                curl_mime_name(item, part.name.c_str());
                if (part.source) {
                    curl_mime_filedata(item, part.source->c_str());
                } else {
                    curl_mime_data(item, part.data.data(), part.data.size());
                }
                if (part.filename) curl_mime_filename(item, part.filename->c_str());
                if (part.content_type) curl_mime_type(item, part.content_type->c_str());
            }
            set(CURLOPT_MIMEPOST, mime_.get());
        }
    }

    // Headers, in the caller's order; ours after.
    auto add_header = [&](const std::string& line) {
        // Appending keeps the head of a non-empty list, so only the first append changes the owner.
        curl_slist* head = curl_slist_append(header_list_.get(), line.c_str());
        if (head && !header_list_) header_list_.reset(head);
    };
    for (const Header& header : request_.headers) {
        if (hop_.cross_origin && !follows_across_origins(header.name)) continue;
        if (!with_body && is_body_header(header.name)) continue;
        // "Name;" is libcurl's way to send a header with an empty value.
        add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (with_body) {
        if (const auto* raw = std::get_if<Body>(&request_.body))
            add_header("Content-Type: " + raw->content_type);
        add_header("Expect:");
    }
    if (header_list_) set(CURLOPT_HTTPHEADER, header_list_.get());

    if (request_.no_proxy || hop_.peer) set(CURLOPT_PROXY, "");
    if (!request_.user_agent.empty()) set(CURLOPT_USERAGENT, request_.user_agent.c_str());
    if (request_.accept_compressed) set(CURLOPT_ACCEPT_ENCODING, "");

    std::string range;
    if (request_.range) {
        range = request_.range->end ? fmt::format("{}-{}", request_.range->start, *request_.range->end)
                                    : fmt::format("{}-", request_.range->start);
        set(CURLOPT_RANGE, range.c_str());  // copied by libcurl
    }

    if (!request_.extra_ca_file.empty()) {
        // The extra file plus the system's hashed CA directory: both trusted, and no bundle to parse.
        set(CURLOPT_CAINFO, request_.extra_ca_file.c_str());
        set(CURLOPT_CAPATH, system_ca_directory());
    }

    if (!request_.resolve.empty() || hop_.pin) {
        const auto add_entry = [&](const std::string& entry) {
            curl_slist* head = curl_slist_append(resolve_list_.get(), entry.c_str());
            if (head && !resolve_list_) resolve_list_.reset(head);
        };
        for (const std::string& entry : request_.resolve) add_entry(entry);
        if (hop_.pin) add_entry(*hop_.pin);
        set(CURLOPT_RESOLVE, resolve_list_.get());
    }

    if (rc != CURLE_OK) {
        return std::unexpected(HttpError(
            HttpError::Kind::Other,
            fmt::format("cannot set up the request to {}: {}", origin, curl_easy_strerror(rc)), rc));
    }
    return {};
}

HttpError Transfer::failure(CURLcode code, const char* message, const std::string& origin) const {
    std::string detail = (message && *message) ? std::string(trim_ows(message)) : curl_easy_strerror(code);
    using Kind = HttpError::Kind;
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpError(Kind::InvalidUrl, fmt::format("invalid URL: {}", detail), code);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpError(Kind::Connect, fmt::format("cannot connect to {}: {}", json_record::shown_plain(origin), detail), code);
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError(Kind::Timeout, fmt::format("request to {} timed out: {}", origin, detail), code);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpError(Kind::Tls, fmt::format("TLS failure with {}: {}", origin, detail), code);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_READ_ERROR:
        case CURLE_WRITE_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpError(Kind::Io, fmt::format("connection to {} failed: {}", origin, detail), code);
        default:
            return HttpError(Kind::Other, fmt::format("request to {} failed: {}", origin, detail), code);
    }
}

std::expected<void, HttpError> Transfer::run(std::optional<Clock::time_point> deadline,
                                             const std::string& origin) {
    EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError(HttpError::Kind::Other, "cannot create a libcurl handle"));
    std::array<char, CURL_ERROR_SIZE> message{};
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, message.data());

    if (auto configured = configure(easy.get(), origin); !configured) return configured;

    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() < 1) {
            return std::unexpected(HttpError(
                HttpError::Kind::Timeout,
                fmt::format("request to {} timed out after {} ms", origin, request_.timeout.count()),
                CURLE_OPERATION_TIMEDOUT));
        }
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    easy_ = easy.get();
    CURLcode rc = perform(easy.get());
    easy_ = nullptr;
    easy.reset();

    switch (stop_) {
        case Stop::FollowRedirect:
            return {};
        case Stop::ByCaller:
            return {};
        case Stop::TooLarge:
            return std::unexpected(HttpError(HttpError::Kind::TooLarge,
                                             fmt::format("response from {} is larger than {} bytes", origin,
                                                         request_.max_body_size.value_or(0))));
        case Stop::Cancelled:
            return std::unexpected(
                HttpError(HttpError::Kind::Aborted, fmt::format("request to {} was cancelled", origin)));
        case Stop::HandlerFailed:
            return std::unexpected(
                HttpError(HttpError::Kind::Other,
                          fmt::format("request to {} failed: a response handler threw", origin)));
        case Stop::WrongPeer:
            return std::unexpected(HttpError(
                HttpError::Kind::Connect,
                fmt::format("the connection reached {} instead of the checked address {}",
                            response_.peer_address.empty() ? "an unknown peer" : response_.peer_address,
                            hop_.peer->text())));
        case Stop::None:
            break;
    }
    if (rc != CURLE_OK) return std::unexpected(failure(rc, message.data(), origin));
    if (stream_body_ && sink_.mode == Mode::Lines) splitter_.finish(*sink_.on_line);
    return {};
}

// ---------------------------------------------------------------- the redirect loop

std::expected<void, HttpError> check_request(const Request& request) {
    using Kind = HttpError::Kind;
    for (const Header& header : request.headers) {
        if (!valid_header_name(header.name)) {
            return std::unexpected(HttpError(Kind::InvalidRequest, "a request header has an invalid name"));
        }
        if (!valid_header_value(header.value)) {
            return std::unexpected(
                HttpError(Kind::InvalidRequest,
                          fmt::format("the value of request header {} has a line break", header.name)));
        }
    }
    if (!valid_header_value(request.user_agent)) {
        return std::unexpected(HttpError(Kind::InvalidRequest, "the user agent has a line break"));
    }
    if (const auto* raw = std::get_if<Body>(&request.body); raw && !valid_header_value(raw->content_type)) {
        return std::unexpected(HttpError(Kind::InvalidRequest, "the body content type has a line break"));
    }
    if (const auto* form = std::get_if<Multipart>(&request.body)) {
        for (const Part& part : form->parts) {
            if (!part.source) continue;
            std::ifstream probe(*part.source, std::ios::binary);
            std::error_code ec;
            if (!probe || !std::filesystem::is_regular_file(*part.source, ec)) {
                return std::unexpected(
                    HttpError(Kind::InvalidRequest,
                              fmt::format("cannot read the upload file {}", part.source->string())));
            }
        }
    }
    for (const std::string& entry : request.resolve) {
        if (!valid_resolve_entry(entry)) {
            return std::unexpected(HttpError(
                Kind::InvalidRequest, fmt::format("resolve entry \"{}\" is not host:port:address", entry)));
        }
    }
    return {};
}

std::expected<Url, HttpError> parse_web_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return url;
    if (url->scheme != "http" && url->scheme != "https") {
        return std::unexpected(
            HttpError(HttpError::Kind::InvalidUrl, "invalid URL: only http and https are supported"));
    }
    return url;
}

std::expected<Response, HttpError> run(const Request& request, const Sink& sink) {
    global_init();
    auto start = parse_web_url(request.url);
    if (!start) return std::unexpected(start.error());
    if (request.https_only && start->scheme != "https") {
        return std::unexpected(HttpError(HttpError::Kind::InvalidUrl, "invalid URL: only https is allowed"));
    }
    if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());

    std::optional<Clock::time_point> deadline;
    if (request.timeout.count() > 0) deadline = Clock::now() + request.timeout;

    Hop hop{.method = request.method, .url = request.url};
    Url current = *start;
    for (int redirects = 0;; ++redirects) {
        const std::string origin = current.origin();
        if (request.addresses) {
            auto address = checked_address(current, *request.addresses);
            if (!address) return std::unexpected(address.error());
            hop.peer = *address;
            hop.pin.reset();
            // A literal host needs no pin; a name is held to the address that was checked.
            if (hop.peer && !IpAddress::parse(current.host) && !current.host.starts_with('['))
                hop.pin = hop.peer->v6 ? fmt::format("{}:{}:[{}]", current.host, current.port, hop.peer->text())
                                       : fmt::format("{}:{}:{}", current.host, current.port, hop.peer->text());
        }
        Transfer transfer(request, sink, hop);
        if (auto done = transfer.run(deadline, origin); !done) return std::unexpected(done.error());
        if (!transfer.redirect_location()) return std::move(transfer.response());

        if (redirects == kMaxRedirects) {
            return std::unexpected(HttpError(
                HttpError::Kind::Redirect,
                fmt::format("too many redirects (more than {}) from {}", kMaxRedirects, start->origin())));
        }
        // The Location value stays out of error texts, like every other header value.
        auto target = resolve_url(hop.url, *transfer.redirect_location());
        std::expected<Url, HttpError> parsed =
            target ? parse_web_url(*target) : std::unexpected(target.error());
        if (!parsed) {
            return std::unexpected(HttpError(HttpError::Kind::Redirect,
                                             fmt::format("redirect from {} has an unusable location: {}",
                                                         json_record::shown_plain(origin), parsed.error().display())));
        }
        if (request.https_only && parsed->scheme != "https") {
            return std::unexpected(HttpError(HttpError::Kind::Redirect,
                                             fmt::format("redirect from {} to a non-https address is not allowed",
                                                         json_record::shown_plain(origin))));
        }
        if (!same_origin(*start, *parsed)) {
            if (request.redirects == RedirectPolicy::SameOrigin) {
                return std::unexpected(
                    HttpError(HttpError::Kind::Redirect,
                              fmt::format("redirect from {} to another origin is not allowed",
                                          json_record::shown_plain(origin))));
            }
            // Once the chain has left the origin, the caller's headers stay behind for good.
            hop.cross_origin = true;
        }

        long status = transfer.response().status;
        bool becomes_get = (status == 303 && hop.method != Method::Head) ||
                           ((status == 301 || status == 302) && hop.method == Method::Post);
        if (becomes_get) {
            hop.method = Method::Get;
            hop.send_body = false;
        }
        hop.url = std::move(*target);
        current = std::move(*parsed);
    }
}

std::expected<Response, HttpError> run_guarded(const Request& request, const Sink& sink) noexcept {
    try {
        // The whole exchange waits on the network: a pool's worker leaves its place to local work meanwhile,
        // and when its pool already has its most such waits the request fails here instead of queueing.
        const ThreadPool::OutsideWait waiting;
        if (!waiting.admitted())
            return std::unexpected(HttpError(HttpError::Kind::Other,
                                             "too many requests are waiting on the network; try again once some "
                                             "have ended"));
        return run(request, sink);
    } catch (const std::exception& e) {
        return std::unexpected(
            HttpError(HttpError::Kind::Other, fmt::format("request failed: {}", e.what())));
    } catch (...) {
        return std::unexpected(HttpError(HttpError::Kind::Other, "request failed"));
    }
}

}  // namespace

// ---------------------------------------------------------------- public functions

std::string_view kind_name(HttpError::Kind kind) {
    switch (kind) {
        case HttpError::Kind::InvalidUrl:
            return "InvalidUrl";
        case HttpError::Kind::InvalidRequest:
            return "InvalidRequest";
        case HttpError::Kind::Connect:
            return "Connect";
        case HttpError::Kind::Timeout:
            return "Timeout";
        case HttpError::Kind::Tls:
            return "Tls";
        case HttpError::Kind::TooLarge:
            return "TooLarge";
        case HttpError::Kind::Redirect:
            return "Redirect";
        case HttpError::Kind::Refused:
            return "Refused";
        case HttpError::Kind::Aborted:
            return "Aborted";
        case HttpError::Kind::Io:
            return "Io";
        case HttpError::Kind::Other:
            return "Other";
    }
    return "Other";
}

std::string Url::origin() const {
    return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string Url::serialized_origin() const {
    if (default_port) return fmt::format("{}://{}", scheme, host);
    return origin();
}

std::expected<Url, HttpError> parse_url(std::string_view text) {
    global_init();
    UrlHandle handle(curl_url());
    if (!handle) return std::unexpected(HttpError(HttpError::Kind::Other, "out of memory"));
    std::string owned(text);
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(url_error(rc));
    }
    Url url;
    url.scheme = text::ascii_lower(url_part(handle.get(), CURLUPART_SCHEME).value_or(""));
    auto host = url_part(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::unexpected(url_error(CURLUE_NO_HOST));
    url.host = text::ascii_lower(*host);
    if (auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        unsigned value = 0;
        std::from_chars(port->data(), port->data() + port->size(), value);
        url.port = static_cast<std::uint16_t>(value);
    }
    url.path = url_part(handle.get(), CURLUPART_PATH).value_or("/");
    if (url.path.empty()) url.path = "/";
    url.query = url_part(handle.get(), CURLUPART_QUERY).value_or("");
    url.user = url_part(handle.get(), CURLUPART_USER).value_or("");
    url.password = url_part(handle.get(), CURLUPART_PASSWORD).value_or("");
    url.fragment = url_part(handle.get(), CURLUPART_FRAGMENT).value_or("");
    // CURLU_NO_DEFAULT_PORT leaves out a port that equals the scheme's default.
    url.default_port = !url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).has_value();
    return url;
}

bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::expected<bool, HttpError> same_origin(std::string_view a, std::string_view b) {
    auto first = parse_url(a);
    if (!first) return std::unexpected(first.error());
    auto second = parse_url(b);
    if (!second) return std::unexpected(second.error());
    return same_origin(*first, *second);
}

bool is_absolute_url(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !letter(text[0])) return false;
    for (char c : text.substr(1, colon - 1)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::expected<std::string, HttpError> resolve_url(std::string_view base, std::string_view reference) {
    global_init();
    UrlHandle handle(curl_url());
    if (!handle) return std::unexpected(HttpError(HttpError::Kind::Other, "out of memory"));
    std::string owned_base(base);
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned_base.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(url_error(rc));
    }
    std::string owned_reference(reference);
    // Location values may carry raw spaces or non-ASCII bytes; let libcurl percent-encode them.
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned_reference.c_str(),
                                    CURLU_ALLOW_SPACE | CURLU_URLENCODE);
        rc != CURLUE_OK) {
        return std::unexpected(url_error(rc));
    }
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto resolved = url_part(handle.get(), CURLUPART_URL);
    if (!resolved) return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
    return *resolved;
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex_value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0f]);
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](std::string_view text) {
        std::string out = percent_encode(text);
        // In forms a space is '+'.
        std::string result;
        result.reserve(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out.compare(i, 3, "%20") == 0) {
                result.push_back('+');
                i += 2;
            } else {
                result.push_back(out[i]);
            }
        }
        return result;
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += encode(key);
        out.push_back('=');
        out += encode(value);
    }
    return out;
}

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Patch:
            return "PATCH";
        case Method::Delete:
            return "DELETE";
        case Method::Options:
            return "OPTIONS";
    }
    return "GET";
}

Part Part::field(std::string name, std::string value) {
    return Part{.name = std::move(name), .data = std::move(value)};
}

Part Part::file(std::string name, std::string filename, std::string content_type, std::string data) {
    return Part{.name = std::move(name),
                .data = std::move(data),
                .filename = std::move(filename),
                .content_type = std::move(content_type)};
}

Part Part::file_from_path(std::string name, std::filesystem::path path, std::string content_type,
                          std::optional<std::string> filename) {
    if (!filename) filename = path.filename().string();
    return Part{.name = std::move(name),
                .filename = std::move(filename),
                .content_type = std::move(content_type),
                .source = std::move(path)};
}

Request& Request::header(std::string name, std::string value) {
    headers.push_back(Header{std::move(name), std::move(value)});
    return *this;
}

Request& Request::set_body(std::string data, std::string content_type) {
    body = Body{std::move(data), std::move(content_type)};
    return *this;
}

Request& Request::set_json(const nlohmann::json& value) {
    // Replace invalid UTF-8 rather than throw: nothing leaves this module as an exception.
    return set_body(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

Request& Request::set_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return set_body(form_encode(pairs), "application/x-www-form-urlencoded");
}

Request& Request::set_multipart(std::vector<Part> parts) {
    body = Multipart{std::move(parts)};
    return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    auto found = headers.find(text::ascii_lower(name));
    if (found == headers.end() || found->second.empty()) return std::nullopt;
    return std::string_view(found->second.front());
}

std::expected<Response, HttpError> perform(const Request& request) {
    return run_guarded(request, Sink{});
}

std::expected<Response, HttpError> stream_lines(const Request& request, const LineHandler& on_line,
                                                const HeadHandler& on_head) {
    if (!on_line) return std::unexpected(HttpError(HttpError::Kind::InvalidRequest, "no line handler given"));
    return run_guarded(request, Sink{.mode = Mode::Lines, .on_line = &on_line, .on_head = &on_head});
}

std::expected<Response, HttpError> stream_chunks(const Request& request, const ChunkHandler& on_chunk,
                                                 const HeadHandler& on_head) {
    if (!on_chunk)
        return std::unexpected(HttpError(HttpError::Kind::InvalidRequest, "no chunk handler given"));
    return run_guarded(request, Sink{.mode = Mode::Chunks, .on_chunk = &on_chunk, .on_head = &on_head});
}

}  // namespace nuvra::http
