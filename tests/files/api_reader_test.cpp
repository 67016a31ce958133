// The API reader: the address rule, the URL rules, and whole reads against a loopback HTTPS server
// reached under a pinned name.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/http.hpp"
#include "files/api_reader.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using http::IpAddress;
using test::FakeHttpsServer;
using test::FakeReply;

bool public_text(const char* text) {
    auto address = IpAddress::parse(text);
    EXPECT_TRUE(address) << text;
    return address && http::is_public(*address);
}

TEST(ApiReaderAddress, RefusedRangesAndTheirEdges) {
    const char* refused[] = {
        "0.0.0.0", "0.255.255.255", "10.0.0.0", "10.255.255.255", "127.0.0.1", "127.255.255.255",
        "169.254.0.0", "169.254.169.254", "169.254.255.255", "172.16.0.0", "172.31.255.255", "192.168.0.0",
        "192.168.255.255", "224.0.0.0", "239.255.255.255", "255.255.255.255", "::", "::1", "fe80::", "febf:ffff::1",
        "fc00::", "fdff:ffff::1", "ff00::", "ff02::1",
        // IPv6 forms that carry a refused IPv4 address.
        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::127.0.0.1", "64:ff9b::a00:1", "64:ff9b::7f00:1",
        "64:ff9b:1::a00:1", "64:ff9b:1:a00:1::", "2002:7f00:1::", "2002:a9fe:a9fe::1", "::2",
    };
    for (const char* text : refused) EXPECT_FALSE(public_text(text)) << text;
    const char* accepted[] = {
        "1.0.0.0", "9.255.255.255", "11.0.0.0", "126.255.255.255", "128.0.0.0", "169.253.255.255", "169.255.0.0",
        "172.15.255.255", "172.32.0.0", "192.167.255.255", "192.169.0.0", "223.255.255.255", "93.184.216.34",
        // The two ranges the rule leaves open.
        "100.64.0.1", "100.127.255.255", "240.0.0.1", "255.255.255.254",
        "fec0::1", "fbff::1", "fe00::1", "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::",
    };
    for (const char* text : accepted) EXPECT_TRUE(public_text(text)) << text;
}

TEST(ApiReaderUrl, AcceptedAndRefusedUrls) {
    const struct {
        const char* given;
        const char* url;  // nullptr: refused with `error`
        const char* error;
        std::uint16_t port;
    } cases[] = {
        {"https://Example.COM", "https://example.com/", nullptr, 443},
        {"  https://api.example.com/v1?q=1#top \t", "https://api.example.com/v1?q=1#top", nullptr, 443},
        {"https://api.example.com:443/x", "https://api.example.com/x", nullptr, 443},
        {"https://api.example.com:8443/x", "https://api.example.com:8443/x", nullptr, 8443},
        {"https://2130706433/", "https://127.0.0.1/", nullptr, 443},
        {"https://0x7f.1/", "https://127.0.0.1/", nullptr, 443},
        {"https://127.1/", "https://127.0.0.1/", nullptr, 443},
        {"https://[0:0:0:0:0:FFFF:7F00:1]/", "https://[::ffff:127.0.0.1]/", nullptr, 443},
        {"https://[2606:4700:0::1111]:8443", "https://[2606:4700::1111]:8443/", nullptr, 8443},
        {"https://user@api.example.com/", nullptr, "only credential-free HTTPS URLs are allowed", 0},
        {"https://user:pw@api.example.com/", nullptr, "only credential-free HTTPS URLs are allowed", 0},
        {"https://:pw@api.example.com/", nullptr, "only credential-free HTTPS URLs are allowed", 0},
        {"http://api.example.com/", nullptr, "only credential-free HTTPS URLs are allowed", 0},
        {"https:///v1", "https://v1/", nullptr, 443},  // extra slashes before the host are skipped
        {"https://", nullptr, "URL host is required", 0},
        {"not a url", nullptr, "a valid HTTPS URL is required", 0},
    };
    for (const auto& c : cases) {
        auto target = api_reader::target(c.given);
        if (c.url) {
            ASSERT_TRUE(target) << c.given << ": " << target.error().display();
            EXPECT_EQ(target->url, c.url) << c.given;
            EXPECT_EQ(target->port, c.port) << c.given;
        } else {
            ASSERT_FALSE(target) << c.given;
            EXPECT_EQ(target.error().display(), std::string("invalid API read request: ") + c.error) << c.given;
        }
    }
    EXPECT_EQ(api_reader::target("https://[::1]/")->host, "::1");
    EXPECT_TRUE(api_reader::target("https://[::1]/")->literal);
    EXPECT_FALSE(api_reader::target("https://api.example.com/")->literal);
}

TEST(ApiReaderUrl, EveryResolvedAddressMustBePublic) {
    int lookups = 0;
    auto with = [&](std::vector<const char*> texts) {
        api_reader::Options options;
        options.resolve = [&lookups, texts](const std::string& host, std::uint16_t port)
            -> std::expected<std::vector<IpAddress>, std::string> {
            ++lookups;
            EXPECT_EQ(host, "api.example.com");
            EXPECT_EQ(port, 443);
            std::vector<IpAddress> out;
            for (const char* text : texts) out.push_back(*IpAddress::parse(text));
            return out;
        };
        auto read = api_reader::read_with({"https://API.example.com/"}, options);
        return read ? std::string("read") : read.error().display();
    };
    const std::string refused =
        "invalid API read request: private, local, link-local, or non-routable API addresses are not allowed";
    EXPECT_EQ(with({"93.184.216.34", "10.0.0.7"}), refused);
    EXPECT_EQ(with({}), refused);
    EXPECT_EQ(with({"::1"}), refused);
    EXPECT_EQ(lookups, 3);

    // IP literals are judged without a lookup.
    for (const char* url : {"https://127.0.0.1/", "https://10.1.2.3/", "https://[::ffff:127.0.0.1]/",
                            "https://[64:ff9b::a00:1]/", "https://2130706433/"}) {
        auto read = api_reader::read_with({url}, api_reader::Options{});
        ASSERT_FALSE(read) << url;
        EXPECT_EQ(read.error().display(), refused) << url;
    }
    EXPECT_EQ(lookups, 3);

    api_reader::Options failing;
    failing.resolve = [](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
        return std::unexpected(std::string("cannot resolve api.example.com: Name or service not known"));
    };
    EXPECT_EQ(api_reader::read_with({"https://api.example.com/"}, failing).error().display(),
              "API request failed: cannot resolve api.example.com: Name or service not known");
}

using test::ScopedEnv;

class ApiReaderHttp : public ::testing::Test {
  protected:
    // "localhost" resolves to the server's loopback address, which the test lets pass.
    ApiReadResult<ApiReadOutput> read(std::string_view path) {
        api_reader::Options options;
        options.resolve = [this](const std::string& host,
                                 std::uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
            resolved.emplace_back(host, port);
            return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
        };
        options.allowed = [](const IpAddress&) { return true; };
        options.extra_ca_file = FakeHttpsServer::ca_file();
        return api_reader::read_with({url(path)}, options);
    }
    std::string url(std::string_view path) const { return fmt::format("https://LocalHost:{}{}", server.port(), path); }
    std::string error_of(std::string_view path) {
        auto done = read(path);
        return done ? std::string("succeeded") : done.error().display();
    }

    FakeHttpsServer server;
    std::vector<std::pair<std::string, std::uint16_t>> resolved;
};

TEST_F(ApiReaderHttp, ReadsJsonFromThePinnedPortWithoutProxyOrRedirects) {
    ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
    ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    server.enqueue("GET", "/v1/rates", FakeReply::json(200, {{"cny", 7.1}}));
    auto read_ = read("/v1/rates?day=1");
    ASSERT_TRUE(read_) << read_.error().display();
    EXPECT_EQ(read_->url, fmt::format("https://localhost:{}/v1/rates?day=1", server.port()));
    EXPECT_EQ(read_->status, 200);
    EXPECT_EQ(read_->content_type, "application/json");
    EXPECT_EQ(read_->body, (Json{{"cny", 7.1}}));
    EXPECT_FALSE(read_->truncated);
    EXPECT_EQ(resolved, (std::vector<std::pair<std::string, std::uint16_t>>{{"localhost", server.port()}}));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "NuvraAI-Finance-API-Reader/1.0");
    EXPECT_EQ(server.requests()[0].query, "day=1");
    EXPECT_EQ(json_record::to_value(*read_).dump(),
              fmt::format(R"({{"body":{{"cny":7.1}},"contentType":"application/json","status":200,"truncated":false,"url":"https://localhost:{}/v1/rates?day=1"}})",
                          server.port()));
}

TEST_F(ApiReaderHttp, StatusAndLengthRefusals) {
    const std::string redirect = "API response is invalid: redirects are not followed; provide the final HTTPS API URL";
    server.enqueue("GET", "/301", FakeReply::redirect(301, "/elsewhere"));
    server.enqueue("GET", "/302", FakeReply::redirect(302, "/elsewhere"));
    server.enqueue("GET", "/304", FakeReply::text(304, ""));
    server.enqueue("GET", "/404", FakeReply::text(404, "missing"));
    server.enqueue("GET", "/full", FakeReply::text(200, std::string(2'097'152, 'a')));
    server.enqueue("GET", "/over", FakeReply::text(200, std::string(2'097'153, 'a')));
    EXPECT_EQ(error_of("/301"), redirect);
    EXPECT_EQ(error_of("/302"), redirect);
    EXPECT_EQ(error_of("/304"), redirect);
    EXPECT_EQ(error_of("/404"), "API response is invalid: HTTP 404");
    auto full = read("/full");
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(full->body.get<std::string>().size(), 2'097'152u);
    EXPECT_FALSE(full->truncated);
    EXPECT_EQ(error_of("/over"), "API response is invalid: response exceeds the 2 MiB read-only limit");
    EXPECT_EQ(server.request_count(), 6u);
}

TEST_F(ApiReaderHttp, ChunkedBodiesAreCutAtTwoMebibytes) {
    // "a" then two-byte characters: the cut falls inside one of them.
    std::string text = "a";
    while (text.size() < 3 * 1024 * 1024) text += "é";
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += 65'536) chunks.push_back(text.substr(at, 65'536));
    server.enqueue("GET", "/text", FakeReply::stream(chunks, std::chrono::milliseconds(0), "text/plain; charset=utf-8"));
    auto cut = read("/text");
    ASSERT_TRUE(cut) << cut.error().display();
    EXPECT_TRUE(cut->truncated);
    const std::string body = cut->body.get<std::string>();
    EXPECT_EQ(body.substr(0, 3), "aé");
    EXPECT_TRUE(body.ends_with("é\xEF\xBF\xBD"));
    EXPECT_EQ(body.size(), 2'097'152u + 2);  // the lone lead byte became the three bytes of U+FFFD

    std::string json = "[";
    while (json.size() < 2'200'000) json += "\"0123456789\",";
    json += "\"end\"]";
    server.enqueue("GET", "/json", FakeReply::stream({json.substr(0, 1'000'000), json.substr(1'000'000)},
                                                     std::chrono::milliseconds(0), "application/json"));
    const std::string failed = error_of("/json");
    EXPECT_TRUE(failed.starts_with("API response is invalid: [json.exception.parse_error")) << failed;
}

TEST_F(ApiReaderHttp, ContentTypes) {
    const struct {
        const char* type;
        bool accepted;
    } cases[] = {
        {"application/json; charset=utf-8", true}, {"application/problem+json", true}, {"text/html", true},
        {"text/csv", true}, {"application/xml", true}, {"image/svg+xml", true}, {"Application/JSON", false},
        {"application/octet-stream", false}, {"", false}, {"image/png", false},
    };
    for (const auto& c : cases) {
        const std::string body = std::string_view(c.type).find("json") != std::string_view::npos ? "{\"a\":1}" : "<a/>";
        server.enqueue("GET", "/typed", FakeReply::text(200, body, c.type));
        auto done = read("/typed");
        if (c.accepted) {
            ASSERT_TRUE(done) << c.type << ": " << done.error().display();
            EXPECT_EQ(done->content_type, c.type);
        } else {
            ASSERT_FALSE(done) << c.type;
            EXPECT_EQ(done.error().display(), "API response is invalid: only JSON, text, and XML responses are supported")
                << c.type;
        }
    }
    server.enqueue("GET", "/empty", FakeReply::text(204, "", "application/json"));
    EXPECT_TRUE(error_of("/empty").starts_with("API response is invalid: [json.exception.parse_error"));
}

TEST_F(ApiReaderHttp, TheConnectedPeerIsReportedBeforeTheBody) {
    http::Request request(http::Method::Get, url("/peer"));
    request.extra_ca_file = FakeHttpsServer::ca_file();
    request.resolve = {fmt::format("localhost:{}:127.0.0.1", server.port())};
    request.no_proxy = true;
    server.enqueue("GET", "/peer", FakeReply::text(200, "ok"));
    std::string peer;
    bool body_before_head = false;
    auto done = http::stream_chunks(
        request, [&](std::string_view) { body_before_head = peer.empty(); return true; },
        [&](const http::Response& head) {
            peer = head.peer_address;
            return true;
        });
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_FALSE(body_before_head);

    // A server that answers under a name that resolves elsewhere is never reached.
    api_reader::Options options;
    options.resolve = [](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
        return std::vector<IpAddress>{*IpAddress::parse("127.0.0.2")};
    };
    options.allowed = [](const IpAddress& address) { return address.text() != "127.0.0.1"; };
    options.extra_ca_file = FakeHttpsServer::ca_file();
    auto elsewhere = api_reader::read_with({url("/peer")}, options);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind(), ApiReadError::Kind::RequestFailed);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(ApiReaderDefinition, SchemaRefusesAnythingButHttps) {
    const ToolDefinition definition = api_reader::definition();
    EXPECT_EQ(definition.id, "api.read");
    EXPECT_EQ(definition.permissions, std::vector<std::string>{"network.request"});
    EXPECT_EQ(definition.execution.timeout_ms, 30'000u);
    EXPECT_EQ(definition.input_schema["properties"]["url"]["pattern"], "^https://");
    ToolRegistry registry;
    EXPECT_TRUE(registry.register_tool(api_reader::definition()));
}

}  // namespace
}  // namespace nuvra
