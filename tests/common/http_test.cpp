#include "common/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread_pool.hpp"
#include "support/fake_https_server.hpp"

namespace nuvra::http {
namespace {

using namespace std::chrono_literals;
using nuvra::test::FakeHttpsServer;
using nuvra::test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "secret-token-123";
const std::string kBearer = "Bearer " + std::string(kToken);

class HttpTest : public ::testing::Test {
  protected:
    Request request(Method method, FakeHttpsServer& target, std::string_view path) const {
        Request r(method, target.url(path));
        r.extra_ca_file = FakeHttpsServer::ca_file();
        r.timeout = 10s;
        return r;
    }

    FakeHttpsServer server;
};

// A port with nothing listening on it.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// ---------------------------------------------------------------- plain requests

TEST_F(HttpTest, GetReturnsStatusLowerCasedMultiValuedHeadersAndBody) {
    FakeReply reply = FakeReply::text(201, "hello");
    reply.headers = {{"X-Multi", "one"}, {"X-Multi", "two"}};
    server.enqueue("GET", "/hello", reply);

    Request r = request(Method::Get, server, "/hello?a=1");
    r.header("X-Nuvra-Trace", "t1").user_agent = "nuvra-test/1";
    auto response = perform(r);

    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->header("Content-Type"), "text/plain");
    EXPECT_THAT(response->headers.at("x-multi"), ElementsAre("one", "two"));
    EXPECT_EQ(response->effective_url, server.url("/hello?a=1"));

    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.query, "a=1");
    EXPECT_EQ(seen.header("x-nuvra-trace"), "t1");
    EXPECT_EQ(seen.header("User-Agent"), "nuvra-test/1");
}

TEST_F(HttpTest, JsonPostSendsCompactBodyAndContentType) {
    server.enqueue("POST", "/v1/things", FakeReply::json(200, {{"ok", true}}));
    Request r = request(Method::Post, server, "/v1/things");
    r.header("Authorization", kBearer);
    r.set_json({{"name", "商品"}, {"count", 2}});

    auto response = perform(r);

    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(nlohmann::json::parse(response->body), nlohmann::json({{"ok", true}}));
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.body, R"({"count":2,"name":"商品"})");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Authorization"), kBearer);
}

TEST_F(HttpTest, MultipartPostDeliversFieldsAndFileParts) {
    server.enqueue("POST", "/upload", FakeReply::text(200, "stored"));
    std::string binary("\x00\x01\xffPNG", 6);
    Request r = request(Method::Post, server, "/upload");
    r.set_multipart({Part::field("purpose", "avatar"), Part::file("file", "a b.png", "image/png", binary)});

    auto response = perform(r);

    ASSERT_TRUE(response) << response.error().display();
    auto seen = server.requests().at(0);
    EXPECT_THAT(seen.header("Content-Type").value_or(""), HasSubstr("multipart/form-data; boundary="));
    ASSERT_NE(seen.part("purpose"), nullptr);
    EXPECT_EQ(seen.part("purpose")->content, "avatar");
    EXPECT_EQ(seen.part("purpose")->filename, "");
    ASSERT_NE(seen.part("file"), nullptr);
    EXPECT_EQ(seen.part("file")->filename, "a b.png");
    EXPECT_EQ(seen.part("file")->content_type, "image/png");
    EXPECT_EQ(seen.part("file")->content, binary);
}

TEST_F(HttpTest, RangeRequestGetsPartialContent) {
    server.set_default("GET", "/blob", FakeReply::ranged("0123456789"));
    struct Case {
        ByteRange range;
        std::string body;
        std::string content_range;
    };
    for (const Case& c :
         {Case{{2, 5}, "2345", "bytes 2-5/10"}, Case{{7, std::nullopt}, "789", "bytes 7-9/10"}}) {
        Request r = request(Method::Get, server, "/blob");
        r.range = c.range;
        auto response = perform(r);
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, 206);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->header("content-range"), c.content_range);
    }
}

// ---------------------------------------------------------------- failures

TEST_F(HttpTest, TotalTimeoutEndsASlowReplyWithoutLeakingSecrets) {
    server.enqueue("GET", "/slow", FakeReply::delayed(5s, FakeReply::text(200, "late")));
    Request r = request(Method::Get, server, "/slow");
    r.timeout = 300ms;
    r.header("Authorization", kBearer);
    r.header("X-Nuvra-Device", "device-secret");

    auto response = perform(r);

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), HttpError::Kind::Timeout);
    EXPECT_THAT(response.error().display(), HasSubstr("timed out"));
    EXPECT_THAT(response.error().display(), Not(HasSubstr(kToken)));
    EXPECT_THAT(response.error().display(), Not(HasSubstr("device-secret")));
}

TEST_F(HttpTest, StopTokenCancelsAWaitingRequest) {
    server.enqueue("GET", "/slow", FakeReply::delayed(10s, FakeReply::text(200, "late")));
    std::stop_source stop;
    Request r = request(Method::Get, server, "/slow");
    r.stop = stop.get_token();
    std::jthread canceller([&] {
        server.wait_for_requests(1);
        stop.request_stop();
    });

    auto response = perform(r);

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), HttpError::Kind::Aborted);
}

// A pool's worker waits on the network without holding its place; once the pool's allowance of such
// waits is used up, a further request fails at once, unsent, instead of queueing behind them.
TEST_F(HttpTest, ARequestBeyondThePoolsAllowanceOfWaitsFailsAtOnce) {
    server.set_default("GET", "/slow", FakeReply::delayed(10s, FakeReply::text(200, "late")));
    server.set_default("GET", "/quick", FakeReply::text(200, "quick"));
    ThreadPool pool("net", ThreadPool::Elastic{.max_threads = 1, .max_waiting = 1});
    std::stop_source stop;
    Request slow = request(Method::Get, server, "/slow");
    slow.stop = stop.get_token();
    auto held = pool.submit([&] { return perform(slow); });
    ASSERT_TRUE(server.wait_for_requests(1));

    auto refused = pool.submit([&] { return perform(request(Method::Get, server, "/quick")); }).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "too many requests are waiting on the network; try again once some have ended");
    EXPECT_EQ(server.request_count(), 1u);

    stop.request_stop();
    EXPECT_FALSE(held.get());
    auto after = pool.submit([&] { return perform(request(Method::Get, server, "/quick")); }).get();
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->body, "quick");
}

TEST_F(HttpTest, ConnectionFailuresAreClassified) {
    Request refused(Method::Get, fmt::format("https://127.0.0.1:{}/", closed_port()));
    refused.connect_timeout = 2s;
    auto connect = perform(refused);
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error().kind(), HttpError::Kind::Connect);
    EXPECT_THAT(connect.error().display(), HasSubstr("127.0.0.1"));

    Request untrusted(Method::Get, server.url("/"));  // the fake's certificate is not in the system store
    auto tls = perform(untrusted);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().kind(), HttpError::Kind::Tls);

    for (const char* bad : {"not a url", "ftp://127.0.0.1/file", "https://"}) {
        auto invalid = perform(Request(Method::Get, bad));
        ASSERT_FALSE(invalid) << bad;
        EXPECT_EQ(invalid.error().kind(), HttpError::Kind::InvalidUrl) << bad;
    }

    Request injected = request(Method::Get, server, "/");
    injected.header("X-Nuvra-Trace", "a\r\nInjected: yes");
    auto rejected = perform(injected);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind(), HttpError::Kind::InvalidRequest);
    EXPECT_THAT(rejected.error().display(), Not(HasSubstr("Injected")));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, BodyOverTheCapIsTooLarge) {
    const std::string body(1000, 'x');
    struct Case {
        const char* name;
        FakeReply reply;
        std::size_t cap;
        bool fits;
    };
    const Case cases[] = {
        {"declared length over cap", FakeReply::text(200, body), 999, false},
        {"declared length at cap", FakeReply::text(200, body), 1000, true},
        {"chunked body over cap", FakeReply::stream({body.substr(0, 600), body.substr(600)}, 0ms), 999,
         false},
        {"error body over cap", FakeReply::text(500, body), 10, false},
    };
    for (const Case& c : cases) {
        server.enqueue("GET", "/big", c.reply);
        Request r = request(Method::Get, server, "/big");
        r.max_body_size = c.cap;
        auto response = perform(r);
        if (c.fits) {
            ASSERT_TRUE(response) << c.name << ": " << response.error().display();
            EXPECT_EQ(response->body.size(), body.size()) << c.name;
        } else {
            ASSERT_FALSE(response) << c.name;
            EXPECT_EQ(response.error().kind(), HttpError::Kind::TooLarge) << c.name;
        }
    }
}

// ---------------------------------------------------------------- redirects

TEST_F(HttpTest, CrossOriginRedirectKeepsOnlyTheAllowListedHeaders) {
    // 307 keeps the body (and so Content-Type); 303 turns the request into a GET without one.
    struct Case {
        int status;
        const char* seen_method;
        bool keeps_body;
    };
    for (const Case& c : {Case{307, "POST", true}, Case{303, "GET", false}}) {
        FakeHttpsServer other;
        server.enqueue("POST", "/start", FakeReply::redirect(c.status, other.url("/landing")));
        other.enqueue(c.seen_method, "/landing", FakeReply::text(200, "landed"));

        Request r = request(Method::Post, server, "/start");
        r.redirects = RedirectPolicy::Any;
        r.user_agent = "nuvra-test/1";
        r.header("Authorization", kBearer).header("X-Secret-Thing", "s3cr3t").header("Cookie", "c=1");
        r.header("X-Nuvra-Device", "d1").header("Idempotency-Key", "k1");
        r.header("accept", "text/plain").header("Accept-Language", "zh-CN");
        r.set_body("payload", "text/plain");

        auto response = perform(r);

        ASSERT_TRUE(response) << c.status << ": " << response.error().display();
        EXPECT_EQ(response->body, "landed") << c.status;
        EXPECT_EQ(response->effective_url, other.url("/landing")) << c.status;
        auto first = server.requests().back();
        EXPECT_EQ(first.header("Authorization"), kBearer) << c.status;
        EXPECT_EQ(first.header("X-Secret-Thing"), "s3cr3t") << c.status;

        auto seen = other.requests().at(0);
        EXPECT_EQ(seen.method, c.seen_method) << c.status;
        EXPECT_EQ(seen.body, c.keeps_body ? "payload" : "") << c.status;
        EXPECT_EQ(seen.header("Accept"), "text/plain") << c.status;
        EXPECT_EQ(seen.header("Accept-Language"), "zh-CN") << c.status;
        EXPECT_EQ(seen.header("User-Agent"), "nuvra-test/1") << c.status;
        EXPECT_EQ(seen.header("Content-Type"),
                  c.keeps_body ? std::optional<std::string>("text/plain") : std::nullopt)
            << c.status;
        for (const char* dropped : {"Authorization", "X-Secret-Thing", "Cookie", "X-Nuvra-Device", "Idempotency-Key"}) {
            EXPECT_EQ(seen.header(dropped), std::nullopt) << c.status << " " << dropped;
        }
    }
}

TEST_F(HttpTest, SameOriginRedirectKeepsCredentialsAndAdjustsMethod) {
    struct Case {
        int status;
        Method method;
        const char* seen_method;
        bool keeps_body;
    };
    const Case cases[] = {
        {301, Method::Post, "GET", false}, {302, Method::Post, "GET", false},
        {303, Method::Post, "GET", false}, {307, Method::Post, "POST", true},
        {308, Method::Put, "PUT", true},   {302, Method::Put, "PUT", true},
    };
    for (const Case& c : cases) {
        std::string method(method_name(c.method));
        server.enqueue(method, "/old", FakeReply::redirect(c.status, "/new?x=1"));
        server.enqueue(c.seen_method, "/new", FakeReply::text(200, "moved"));
        Request r = request(c.method, server, "/old");
        r.redirects = RedirectPolicy::SameOrigin;
        r.header("Authorization", kBearer);
        r.header("X-Nuvra-Device", "d1");
        r.set_body("payload", "text/plain");

        auto response = perform(r);

        ASSERT_TRUE(response) << c.status << ": " << response.error().display();
        EXPECT_EQ(response->body, "moved") << c.status;
        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.seen_method) << c.status;
        EXPECT_EQ(seen.query, "x=1") << c.status;
        EXPECT_EQ(seen.body, c.keeps_body ? "payload" : "") << c.status;
        EXPECT_EQ(seen.header("Content-Type").has_value(), c.keeps_body) << c.status;
        EXPECT_EQ(seen.header("Authorization"), kBearer) << c.status;
        EXPECT_EQ(seen.header("X-Nuvra-Device"), "d1") << c.status;
    }
}

TEST_F(HttpTest, RedirectPolicyLimitsWhereRequestsGo) {
    FakeHttpsServer other;
    server.set_default("GET", "/away", FakeReply::redirect(302, other.url("/x")));
    server.set_default("GET", "/loop", FakeReply::redirect(302, "/loop"));

    Request none = request(Method::Get, server, "/away");
    auto returned = perform(none);
    ASSERT_TRUE(returned) << returned.error().display();
    EXPECT_EQ(returned->status, 302);
    EXPECT_EQ(returned->header("Location"), other.url("/x"));

    Request same = request(Method::Get, server, "/away");
    same.redirects = RedirectPolicy::SameOrigin;
    auto refused = perform(same);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HttpError::Kind::Redirect);

    Request loop = request(Method::Get, server, "/loop");
    loop.redirects = RedirectPolicy::Any;
    std::size_t before = server.request_count();
    auto endless = perform(loop);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind(), HttpError::Kind::Redirect);
    EXPECT_EQ(server.request_count() - before, 11u);  // the first request and ten redirects
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(HttpTest, AnAddressRuleJudgesEveryHopAndHoldsANameToItsAddress) {
    // In this test 127.0.0.1 stands for the public internet; "intranet.test" is a private name.
    std::vector<std::string> looked_up;
    AddressRule rule;
    rule.resolve = [&](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
        looked_up.push_back(host);
        if (host == "localhost") return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
        if (host == "intranet.test") return std::vector<IpAddress>{*IpAddress::parse("10.0.0.5")};
        return std::unexpected("cannot resolve " + host);
    };
    rule.allowed = [](const IpAddress& address) { return address.text() == "127.0.0.1"; };
    const std::string named = fmt::format("https://localhost:{}", server.port());
    server.set_default("GET", "/inward", FakeReply::redirect(302, fmt::format("https://intranet.test:{}/x", server.port())));
    server.set_default("GET", "/onward", FakeReply::redirect(302, named + "/ok"));
    server.set_default("GET", "/ok", FakeReply::text(200, "ok"));
    const auto fetch = [&](const std::string& url, const AddressRule& with) {
        Request r(Method::Get, url);
        r.extra_ca_file = FakeHttpsServer::ca_file();
        r.redirects = RedirectPolicy::Any;
        r.addresses = with;
        return perform(r);
    };

    auto refused = fetch(named + "/inward", rule);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HttpError::Kind::Refused);
    EXPECT_EQ(refused.error().display(), fmt::format("https://intranet.test:{} is a private, local, link-local, or "
                                                     "non-routable address",
                                                     server.port()));
    auto followed = fetch(named + "/onward", rule);
    ASSERT_TRUE(followed) << followed.error().display();
    EXPECT_EQ(followed->body, "ok");
    EXPECT_EQ(followed->peer_address, "127.0.0.1");
    EXPECT_THAT(looked_up, ElementsAre("localhost", "intranet.test", "localhost", "localhost"));
    EXPECT_EQ(server.request_count(), 3u);  // /inward, /onward, /ok: never /x

    auto unknown = fetch("https://nowhere.test/", rule);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), HttpError::Kind::Connect);
    EXPECT_EQ(unknown.error().display(), "cannot resolve nowhere.test");

    // The real rule refuses the loopback literal without a lookup, unless its origin is trusted.
    AddressRule public_only;
    EXPECT_EQ(fetch(server.url("/ok"), public_only).error().kind(), HttpError::Kind::Refused);
    public_only.trusted_origins = {server.origin()};
    auto trusted = fetch(server.url("/ok"), public_only);
    ASSERT_TRUE(trusted) << trusted.error().display();
    EXPECT_EQ(server.request_count(), 4u);
}

// ---------------------------------------------------------------- streaming

TEST_F(HttpTest, StreamLinesDeliversEventLinesAsTheyArrive) {
    // Line ends split across chunks: LF, CR LF, a CR at a chunk's end followed by LF, and a lone CR.
    server.enqueue(
        "GET", "/events",
        FakeReply::stream({"data: a\n", "\ndata: b", "c\r\n\r\n", "data: d\r", "\ndata: e\rdata: f"}, 20ms));
    Request r = request(Method::Get, server, "/events");
    std::vector<std::string> lines;
    std::optional<long> status_at_head;

    auto response = stream_lines(
        r,
        [&](std::string_view line) {
            EXPECT_TRUE(status_at_head.has_value());
            lines.emplace_back(line);
            return true;
        },
        [&](const Response& head) {
            status_at_head = head.status;
            EXPECT_EQ(head.header("content-type"), "text/event-stream");
            return true;
        });

    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(status_at_head, 200);
    EXPECT_THAT(lines, ElementsAre("data: a", "", "data: bc", "", "data: d", "data: e", "data: f"));
}

TEST_F(HttpTest, StreamStopsWhenTheHandlerSaysSo) {
    // The rest of the body would come long after the time-out: only a line handed over on arrival and a
    // stop that ends the transfer let this request succeed.
    server.enqueue("GET", "/events", FakeReply::stream({"data: 1\n\n", "data: 2\n\n"}, 60s));
    Request r = request(Method::Get, server, "/events");
    r.timeout = 3s;
    std::vector<std::string> lines;

    auto response = stream_lines(r, [&](std::string_view line) {
        lines.emplace_back(line);
        return false;
    });

    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_THAT(lines, ElementsAre("data: 1"));
}

TEST_F(HttpTest, StreamCollectsAnErrorBodyInsteadOfStreamingIt) {
    server.enqueue("GET", "/events", FakeReply::json(401, {{"error", "expired"}}));
    int lines = 0;
    auto response = stream_lines(request(Method::Get, server, "/events"), [&](std::string_view) {
        ++lines;
        return true;
    });
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, R"({"error":"expired"})");
    EXPECT_EQ(lines, 0);
}

// ---------------------------------------------------------------- URL helpers

// The fake server is the peer of every client test: on a loaded machine a client may take more than a
// second between connecting and sending its request, and the server must still answer it rather than
// close the connection under it (the client would see an empty reply or a reset).
TEST(FakeServerTest, AnswersARequestThatComesLateOnAFreshConnection) {
    FakeHttpsServer plain(FakeHttpsServer::Scheme::Http);
    plain.set_default("GET", "/late", FakeReply::text(200, "answered"));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(plain.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The server's own timers run on the real clock, so the client really is late here.
    std::this_thread::sleep_for(1500ms);
    const std::string request = "GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("answered"));
}

TEST(HttpUrlTest, ParseFillsDefaultsAndLowerCases) {
    auto url = parse_url("HTTPS://Api.Example.COM/v1/items?q=a%20b#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "api.example.com");
    EXPECT_EQ(url->port, 443);
    EXPECT_EQ(url->path, "/v1/items");
    EXPECT_EQ(url->query, "q=a%20b");
    EXPECT_EQ(url->origin(), "https://api.example.com:443");

    auto bare = parse_url("http://127.0.0.1:8080");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "/");
    EXPECT_EQ(bare->port, 8080);

    EXPECT_FALSE(parse_url("no scheme here"));
}

TEST(HttpUrlTest, SameOriginComparesSchemeHostAndPort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://a.example/x", "https://A.EXAMPLE:443/y?z", true},
        {"https://a.example/", "http://a.example/", false},
        {"https://a.example/", "https://b.example/", false},
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8444/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(HttpUrlTest, ResolveHandlesRelativeLocations) {
    EXPECT_EQ(resolve_url("https://h.example/a/b?q", "c"), "https://h.example/a/c");
    EXPECT_EQ(resolve_url("https://h.example/a/b", "/root?x=1"), "https://h.example/root?x=1");
    EXPECT_EQ(resolve_url("https://h.example/a", "//other.example/p"), "https://other.example/p");
    EXPECT_EQ(resolve_url("https://h.example/a", "http://x.example/p#frag"), "http://x.example/p");
}

TEST(HttpUrlTest, PercentAndFormEncoding) {
    EXPECT_EQ(percent_encode("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(percent_encode("a b/&=?+%"), "a%20b%2F%26%3D%3F%2B%25");
    EXPECT_EQ(percent_encode("商"), "%E5%95%86");
    EXPECT_EQ(form_encode({{"q", "a b+c"}, {"x&y", "1=2"}, {"empty", ""}}), "q=a+b%2Bc&x%26y=1%3D2&empty=");
}

}  // namespace
}  // namespace nuvra::http
