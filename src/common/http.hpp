#pragma once

// Blocking HTTP(S) requests over libcurl.
//
// One call is one logical request: redirects are followed here, hop by hop, so that the caller's
// headers never travel to another origin. Credentials are headers like any other ("Authorization:
// Bearer …"), so they stay behind with the rest. Nothing in this module throws; every failure is an
// HttpError whose text never carries a header value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <array>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvra::http {

// ---------------------------------------------------------------- errors

class HttpError {
  public:
    enum class Kind {
        InvalidUrl,      // the URL does not parse or is not http(s)
        InvalidRequest,  // a header with CR/LF, an unreadable upload file, a bad resolve entry
        Connect,         // name resolution or TCP connect failed
        Timeout,         // the connect or total time-out ran out
        Tls,             // handshake, certificate verification, unreadable extra CA file
        TooLarge,        // the body is larger than Request::max_body_size
        Redirect,        // too many redirects, a cross-origin redirect under SameOrigin, a bad Location
        Refused,         // the request's address rule refused a hop's address
        Aborted,         // Request::stop was triggered
        Io,              // the connection broke while sending or receiving
        Other,
    };

    HttpError(Kind kind, std::string message, int curl_code = 0)
        : kind_(kind), message_(std::move(message)), curl_code_(curl_code) {}

    Kind kind() const { return kind_; }
    // The libcurl result code behind the error, 0 when the error is our own.
    int curl_code() const { return curl_code_; }
    const std::string& display() const { return message_; }

  private:
    Kind kind_;
    std::string message_;
    int curl_code_;
};

std::string_view kind_name(HttpError::Kind kind);

// ---------------------------------------------------------------- URLs

struct Url {
    std::string scheme;      // lower case
    std::string host;        // lower case; IPv6 literals keep their brackets
    std::uint16_t port = 0;  // the scheme's default when the URL names none
    std::string path;        // "/" at least
    std::string query;       // without the '?', empty when absent
    std::string user;        // empty when absent
    std::string password;    // empty when absent
    std::string fragment;    // without the '#', empty when absent
    bool default_port = true;  // the URL names no port, or the scheme's default one

    // "scheme://host:port", the port always written.
    std::string origin() const;
    // The ASCII serialization of the origin: "scheme://host", with ":port" only when it is not the
    // scheme's default.
    std::string serialized_origin() const;
};

std::expected<Url, HttpError> parse_url(std::string_view url);

// Same scheme, host and port (default ports filled in).
bool same_origin(const Url& a, const Url& b);
std::expected<bool, HttpError> same_origin(std::string_view a, std::string_view b);

// Starts with a scheme and a colon: a letter, then letters, digits, "+", "-" or ".", then ":".
bool is_absolute_url(std::string_view text);

// Resolves `reference` (absolute or relative, as in a Location header) against `base`.
std::expected<std::string, HttpError> resolve_url(std::string_view base, std::string_view reference);

// RFC 3986: everything but ALPHA / DIGIT / "-" / "." / "_" / "~" becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// Decodes "%XX" escapes only ("+" stays "+"); nothing for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// application/x-www-form-urlencoded: "a=1&b=x+y", pairs in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// ---------------------------------------------------------------- addresses

// An IPv4 or IPv6 address in network byte order (IPv4 in the first four bytes).
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    // Dotted IPv4 or IPv6 text (without brackets or zone).
    static std::optional<IpAddress> parse(std::string_view text);
    // The canonical text: dotted IPv4, compressed lower-case IPv6.
    std::string text() const;
    bool operator==(const IpAddress&) const = default;
};

// The public-address rule: false for this network, private, loopback, link-local, multicast and broadcast
// IPv4, and for the unspecified, loopback, link-local, unique-local and multicast IPv6 ranges. An IPv6
// address that embeds an IPv4 one (mapped, compatible, NAT64, 6to4) is judged by the IPv4 rule as well.
bool is_public(const IpAddress& address);

// All addresses of a host and port, or the resolver's error text.
using Resolver = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host,
                                                                                   std::uint16_t port)>;
std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

// Which peers a request may reach. For every hop, the host's literal address, or every address it
// resolves to, must pass `allowed`; the hop is then pinned to the first of them, made without a proxy,
// and must connect to exactly that peer. A redirect is checked like the first hop, so no chain leads
// past the rule. Hops to a trusted origin ("scheme://host[:port]") are made as usual.
struct AddressRule {
    Resolver resolve = system_resolve;
    std::function<bool(const IpAddress&)> allowed = is_public;
    std::vector<std::string> trusted_origins;
};

// The address a hop to `url` must connect to under `rule`: nothing for a trusted origin (no pin), else
// the first address, all of them allowed. A resolver failure is Connect with the resolver's text; a host
// without addresses, or with one the rule refuses, is Refused.
std::expected<std::optional<IpAddress>, HttpError> checked_address(const Url& url, const AddressRule& rule);

// ---------------------------------------------------------------- requests

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };
std::string_view method_name(Method method);

enum class RedirectPolicy {
    None,        // a 3xx is returned as the response
    SameOrigin,  // follow within the request's origin; a redirect elsewhere is an error
    // Follow anywhere. Once the chain leaves the request's origin, of the caller's headers only Accept,
    // Accept-Language, User-Agent and (while the body still goes) Content-Type go along: every other
    // one, a credential or not, stays with the origin it was meant for.
    Any,
};

struct Header {
    std::string name;
    std::string value;
};

// A raw body. Bytes are carried in std::string.
struct Body {
    std::string data;
    std::string content_type = "application/octet-stream";
};

// One part of a multipart/form-data body: a plain field, or a file part when `filename` is set.
// File content comes from `data`, or is streamed from `source` when that is set.
struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::optional<std::filesystem::path> source;

    static Part field(std::string name, std::string value);
    static Part file(std::string name, std::string filename, std::string content_type, std::string data);
    static Part file_from_path(std::string name, std::filesystem::path path, std::string content_type,
                               std::optional<std::string> filename = std::nullopt);
};

struct Multipart {
    std::vector<Part> parts;
};

// Inclusive byte range; no end means "to the end of the resource".
struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;  // sent in this order; credentials too
    std::variant<std::monostate, Body, Multipart> body;
    std::string user_agent;  // no User-Agent header when empty

    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{0};  // whole request, redirects included; 0 = no limit
    RedirectPolicy redirects = RedirectPolicy::None;
    std::optional<std::size_t> max_body_size;  // more body bytes than this is TooLarge
    bool https_only = false;  // the URL and every redirect target must be https, else InvalidUrl/Redirect
    std::optional<ByteRange> range;
    bool accept_compressed = false;  // send Accept-Encoding and decode gzip/deflate/br

    std::filesystem::path extra_ca_file;  // PEM certificates trusted in addition to the system's
    std::vector<std::string> resolve;     // "host:port:address" entries pinning name resolution

    std::stop_token stop;  // a stop request ends the transfer with Kind::Aborted

    // Connect directly even when the environment names a proxy (https_proxy, ALL_PROXY, ...), so that the
    // peer is the address the caller pinned.
    bool no_proxy = false;
    // Where the request may connect, checked hop by hop (see AddressRule); no rule, anywhere.
    std::optional<AddressRule> addresses;
    // No byte received for this long (whole seconds, rounded up) ends the transfer with Kind::Timeout;
    // 0 = no limit. Unlike `timeout`, a long transfer that keeps moving is never cut.
    std::chrono::milliseconds stall_timeout{0};

    Request() = default;
    Request(Method m, std::string u) : method(m), url(std::move(u)) {}

    Request& header(std::string name, std::string value);
    Request& set_body(std::string data, std::string content_type);
    Request& set_json(const nlohmann::json& value);  // compact, "application/json"
    Request& set_form(const std::vector<std::pair<std::string, std::string>>& pairs);
    Request& set_multipart(std::vector<Part> parts);
};

// ---------------------------------------------------------------- responses

struct Response {
    long status = 0;
    std::map<std::string, std::vector<std::string>, std::less<>> headers;  // lower-case names
    std::string body;
    std::string effective_url;  // the URL that gave this response, after redirects
    std::string peer_address;   // the numeric address of the connected peer (of a proxy when one was used)

    // The first value of a header (name in any case), if present.
    std::optional<std::string_view> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

// ---------------------------------------------------------------- calls

std::expected<Response, HttpError> perform(const Request& request);

// Called once with status, headers and effective URL (body empty) before any body data.
// Returning false ends the request there.
using HeadHandler = std::function<bool(const Response& head)>;
// Returning false ends the stream; the call then still succeeds.
using LineHandler = std::function<bool(std::string_view line)>;
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// Streams a 2xx body line by line as it arrives. Lines end at LF, CR LF or a lone CR (as event streams
// allow); the terminator is not passed, empty lines are, and a final unterminated line is passed at the
// end. A body with any other status is not streamed: it is collected into Response::body (within
// max_body_size) so the caller can read the error. The returned Response holds status and headers.
std::expected<Response, HttpError> stream_lines(const Request& request, const LineHandler& on_line,
                                                const HeadHandler& on_head = {});

// Same as stream_lines, handing over the body in the pieces the network delivers.
std::expected<Response, HttpError> stream_chunks(const Request& request, const ChunkHandler& on_chunk,
                                                 const HeadHandler& on_head = {});

}  // namespace nuvra::http
