#include <gtest/gtest.h>

#include "cloud/cloud_client.hpp"
#include "cloud/customer_distribution.hpp"
#include "cloud_fixture.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Kind = CloudClientError::Kind;
using Json = nlohmann::json;

// ---------------------------------------------------------------- origin and downloads

TEST(CustomerDistribution, EndpointAcceptsOnlyBareHttpsOrigins) {
    struct Case {
        std::string_view origin;
        std::string_view expected;  // the endpoint of "/api", or the error text
    };
    const Case cases[] = {
        {"https://cloud.nuvra.example", "https://cloud.nuvra.example/api"},
        {"https://Cloud.Nuvra.Example/", "https://cloud.nuvra.example/api"},
        {"https://127.0.0.1:18443", "https://127.0.0.1:18443/api"},
        {"https://cloud.nuvra.example:443", "https://cloud.nuvra.example/api"},
        {"not a url", "Customer websiteOrigin must be configured"},
        {"", "Customer websiteOrigin must be configured"},
        {"http://cloud.nuvra.example", "Use an HTTPS origin without credentials, path, query or fragment"},
        {"https://user:pw@cloud.nuvra.example", "Use an HTTPS origin without credentials, path, query or fragment"},
        {"https://cloud.nuvra.example/base", "Use an HTTPS origin without credentials, path, query or fragment"},
        {"https://cloud.nuvra.example/?q=1", "Use an HTTPS origin without credentials, path, query or fragment"},
        {"https://cloud.nuvra.example/#top", "Use an HTTPS origin without credentials, path, query or fragment"},
    };
    for (const Case& c : cases) {
        auto got = customer_distribution::endpoint_for(c.origin, "/api");
        EXPECT_EQ(got ? *got : got.error(), c.expected) << c.origin;
    }
}

TEST(CustomerDistribution, PlainHttpOriginIsRefusedByTheClient) {
    auto created = CloudClient::create(std::make_shared<MemoryCredentialStore>(), CloudEndpoint{"http://127.0.0.1:1"});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(),
              "invalid cloud request: Use an HTTPS origin without credentials, path, query or fragment");
}

TEST(CustomerDistribution, AuthenticatedDownloadNeedsTheSameOriginAndNoCredentials) {
    struct Case {
        std::string_view url;
        bool require_api_path;
        bool expected;
    };
    const std::string_view base = "https://cloud.nuvra.example/api/v1/canvas";
    const Case cases[] = {
        {"https://cloud.nuvra.example/api/v1/files/1.png", true, true},
        {"https://cloud.nuvra.example/files/1.png", true, false},
        {"https://cloud.nuvra.example/files/1.png", false, true},
        {"https://cloud.nuvra.example:443/api/x", true, true},
        {"https://cloud.nuvra.example:8443/api/x", true, false},
        {"http://cloud.nuvra.example/api/x", true, false},
        {"https://cdn.nuvra.example/api/x", true, false},
        {"https://user:pw@cloud.nuvra.example/api/x", true, false},
        {"ftp://cloud.nuvra.example/api/x", false, false},
        {"not a url", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(customer_distribution::authenticated_download(c.url, base, c.require_api_path), c.expected) << c.url;
    EXPECT_FALSE(customer_distribution::authenticated_download("https://cloud.nuvra.example/api/x", "::", false));
}

// ---------------------------------------------------------------- the reply mapping

struct MappingCase {
    std::string_view name;
    FakeReply reply;
    bool authenticated;
    Kind kind;
    std::uint16_t status = 0;
    std::string detail;  // exact, or the start when `prefix` is set
    bool prefix = false;
};

class ReplyMapping : public test::CloudTest {
  protected:
    CloudResult<Json> fetch(const FakeReply& reply, bool authenticated, bool upstream_text_errors = false) {
        server.enqueue(authenticated ? "GET" : "POST", "/api/x", reply);
        if (upstream_text_errors) {
            http::Request request = client->new_request(http::Method::Get, "/x");
            return client->send(request, authenticated, true);
        }
        return authenticated ? client->get_with_token("/x", "tok") : client->post_public("/x", Json::object());
    }
};

TEST_F(ReplyMapping, StatusesEnvelopesAndBodies) {
    const std::string code100(100, 'C');
    const std::string code101(101, 'C');
    // Nested past the limit: no document at all, however well formed.
    const std::string deep_array = std::string(10'000, '[') + std::string(10'000, ']');
    std::string deep_object;
    for (int i = 0; i < 10'000; ++i) deep_object += R"({"a":)";
    deep_object += "1" + std::string(10'000, '}');
    const MappingCase cases[] = {
        {"401 authenticated", FakeReply::json(401, {{"detail", "expired"}}), true, Kind::AuthExpired},
        {"401 public keeps the message", FakeReply::json(401, {{"message", "wrong password"}}), false, Kind::Api, 401,
         "wrong password"},
        {"401 replaced", FakeReply::json(401, {{"detail", {{"code", "SESSION_REPLACED"}}}}), true,
         Kind::SessionReplaced},
        {"401 public replaced is not a session error", FakeReply::json(401, {{"code", "SESSION_REPLACED"}}), false,
         Kind::Api, 401, "Nuvra后台请求失败（HTTP 401）。"},
        {"first code decides", FakeReply::json(401, {{"code", 5}, {"detail", {{"code", "SESSION_REPLACED"}}}}), true,
         Kind::AuthExpired},
        {"403 replaced", FakeReply::json(403, {{"error", {{"code", "SESSION_REPLACED"}}}}), true,
         Kind::SessionReplaced},
        {"403 code word", FakeReply::json(403, {{"code", "TEAM_FORBIDDEN"}, {"message", "no"}}), true, Kind::Api, 403,
         "[TEAM_FORBIDDEN] no"},
        {"403 code of 100 bytes", FakeReply::json(403, {{"code", code100}, {"message", "no"}}), true, Kind::Api, 403,
         "[" + code100 + "] no"},
        {"403 code of 101 bytes", FakeReply::json(403, {{"code", code101}, {"message", "no"}}), true, Kind::Api, 403,
         "no"},
        {"403 hyphenated code", FakeReply::json(403, {{"code", "TEAM-FORBIDDEN"}, {"message", "no"}}), true,
         Kind::Api, 403, "no"},
        {"403 balance text stays Api", FakeReply::json(403, {{"message", "余额不足"}}), true, Kind::Api, 403,
         "余额不足"},
        {"402 whatever it says", FakeReply::json(402, {{"message", "pay up"}}), true, Kind::InsufficientBalance, 0,
         "pay up"},
        {"402 public", FakeReply::json(402, Json::object()), false, Kind::InsufficientBalance, 0,
         "Nuvra后台请求失败（HTTP 402）。"},
        {"500 balance text", FakeReply::json(500, {{"detail", {{"message", "账户余额不足，请充值"}}}}), true,
         Kind::InsufficientBalance, 0, "账户余额不足，请充值"},
        {"401 public balance text", FakeReply::json(401, {{"message", "余额不足"}}), false, Kind::InsufficientBalance,
         0, "余额不足"},
        {"503 blank detail", FakeReply::json(503, {{"detail", "   "}, {"error", "later"}}), true, Kind::Api, 503,
         "Nuvra后台或上游模型暂时不可用。"},
        {"429 fallback", FakeReply::json(429, Json::object()), true, Kind::Api, 429, "上游模型当前并发繁忙，请稍后重试。"},
        {"502 fallback", FakeReply::json(502, {{"message", 7}}), true, Kind::Api, 502, "Nuvra后台连接上游模型失败。"},
        {"504 fallback", FakeReply::json(504, Json::array()), true, Kind::Api, 504, "上游模型响应超时。"},
        {"other fallback", FakeReply::json(418, Json::object()), true, Kind::Api, 418,
         "Nuvra后台请求失败（HTTP 418）。"},
        {"message keeps its white space", FakeReply::json(400, {{"message", "  spaced  "}}), true, Kind::Api, 400,
         "  spaced  "},
        {"pointer order", FakeReply::json(400, {{"message", "4th"}, {"detail", {{"message", "2nd"}, {"error", {{"message", "1st"}}}}}}),
         true, Kind::Api, 400, "1st"},
        {"error string", FakeReply::json(400, {{"error", "6th"}}), true, Kind::Api, 400, "6th"},
        {"model_call_failed final", FakeReply::json(502, {{"code", "model_call_failed"}, {"detail", {{"retryable", false}, {"message", "boom"}}}}),
         true, Kind::Api, 502, "[model_call_failed] boom"},
        {"model_call_failed retryable", FakeReply::json(504, {{"code", "model_call_failed"}, {"detail", {{"retryable", true}, {"message", "boom"}}}}),
         true, Kind::Api, 504, "boom"},
        {"model_call_failed on 503", FakeReply::json(503, {{"code", "model_call_failed"}, {"detail", {{"retryable", false}, {"message", "boom"}}}}),
         true, Kind::Api, 503, "boom"},
        {"2xx empty body", FakeReply::text(200, ""), true, Kind::ResponseInterrupted, 0, "HTTP 200 (text/plain): ",
         true},
        {"404 page", FakeReply::text(404, "<h1>Not Found</h1>", "text/html"), true, Kind::Api, 404,
         "HTTP 404：<h1>Not Found</h1>"},
        {"400 not JSON", FakeReply::text(400, "bad"), true, Kind::Protocol, 0,
         "HTTP 400 (text/plain) returned invalid JSON: ", true},
        {"500 not JSON", FakeReply::text(500, "oops"), true, Kind::ResponseInterrupted, 0, "HTTP 500 (text/plain): ",
         true},
        {"2xx nested too deep", FakeReply::text(200, deep_array, "application/json"), true, Kind::ResponseInterrupted,
         0, "HTTP 200 (application/json): recursion limit exceeded at line 1 column 128; body=", true},
        {"400 nested too deep", FakeReply::text(400, deep_object, "application/json"), true, Kind::Protocol, 0,
         "HTTP 400 (application/json) returned invalid JSON: recursion limit exceeded at line 1 column 636"},
    };
    for (const MappingCase& c : cases) {
        auto got = fetch(c.reply, c.authenticated);
        ASSERT_FALSE(got) << c.name;
        const CloudClientError& error = got.error();
        EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.debug();
        EXPECT_EQ(error.status(), c.status) << c.name;
        if (c.prefix) {
            EXPECT_TRUE(error.detail().starts_with(c.detail)) << c.name << ": " << error.detail();
        } else {
            EXPECT_EQ(error.detail(), c.detail) << c.name;
        }
    }
}

TEST_F(ReplyMapping, SuccessAnswersTheWholeDocument) {
    auto got = fetch(FakeReply::json(201, {{"a", {1, 2}}, {"b", nullptr}}), true);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, Json({{"a", {1, 2}}, {"b", nullptr}}));
}

TEST_F(ReplyMapping, BodySnippetIsCutAndQuoted) {
    // A quote, a backslash, a line break, an invalid byte, then far more than 200 characters.
    const std::string body = "\"\\\n\xff" + std::string(300, 'x');
    auto ok = fetch(FakeReply::text(200, body), true);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().kind(), Kind::ResponseInterrupted);
    EXPECT_TRUE(ok.error().detail().ends_with("; body=\"\\\"\\\\\\n\xEF\xBF\xBD" + std::string(196, 'x') + "\""))
        << ok.error().detail();
    EXPECT_EQ(ok.error().display(), "云端回答已生成，但传输中断；正在使用原请求恢复结果，请勿重复发送。");

    auto empty = fetch(FakeReply::text(200, ""), true);
    EXPECT_TRUE(empty.error().detail().ends_with("body=\"\"")) << empty.error().detail();

    auto not_found = fetch(FakeReply::text(404, std::string(250, 'y') + "\xff"), true);
    EXPECT_EQ(not_found.error().detail(), "HTTP 404：" + std::string(200, 'y'));
}

TEST_F(ReplyMapping, UpstreamTextErrorsNameTheContentType) {
    auto page = fetch(FakeReply::text(404, "<p>gone</p>", "text/html; charset=utf-8"), true, true);
    EXPECT_EQ(page.error(), CloudClientError::api(404, "上游返回非 JSON 错误（text/html; charset=utf-8）：<p>gone</p>"));
    auto gateway = fetch(FakeReply::text(502, "Bad Gateway", "text/plain"), true, true);
    EXPECT_EQ(gateway.error(), CloudClientError::api(502, "上游返回非 JSON 错误（text/plain）：Bad Gateway"));
    auto teapot = fetch(FakeReply::text(418, "short"), true, true);
    EXPECT_EQ(teapot.error().kind(), Kind::Protocol);
}

TEST_F(ReplyMapping, ContentTypeOutsideVisibleAsciiIsUnknown) {
    auto got = fetch(FakeReply::text(400, "x", "text/plain; name=\xC3\xA9"), true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().detail().starts_with("HTTP 400 (unknown) returned invalid JSON: ")) << got.error().detail();
}

TEST_F(ReplyMapping, RefusedConnectionIsOffline) {
    std::string dead_origin;
    {
        test::FakeHttpsServer gone;
        dead_origin = gone.origin();
    }
    auto dead = CloudClient::create(credentials, CloudEndpoint{dead_origin, test::FakeHttpsServer::ca_file()});
    ASSERT_TRUE(dead);
    auto got = (*dead)->post_public("/cloud/auth/login", Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Offline);
    EXPECT_TRUE(got.error().display().starts_with("Nuvra Cloud is unreachable: ")) << got.error().display();
}

TEST_F(ReplyMapping, UntrustedCertificateIsOffline) {
    auto untrusted = CloudClient::create(credentials, CloudEndpoint{server.origin(), {}});
    ASSERT_TRUE(untrusted);
    auto got = (*untrusted)->post_public("/x", Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Offline);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ReplyMapping, HelpersPutTokenScopeAndBodyOnTheRequest) {
    sign_in("  tok with spaces  ");
    client->set_billing_scope(CloudBillingScope{"team", std::nullopt, "Team without id"});
    server.set_default("PUT", "/api/cloud/thing", FakeReply::json(200, Json::object()));
    ASSERT_TRUE(client->put_authenticated("/cloud/thing", {{"b", 1}, {"a", 2}}));

    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer   tok with spaces");
    EXPECT_EQ(sent.header("X-Nuvra-Billing-Scope"), "team");
    EXPECT_FALSE(sent.header("X-Nuvra-Team-Id"));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "NuvraAI-Local-Assistant/2.0.0");
    EXPECT_EQ(sent.body, R"({"a":2,"b":1})");

    server.set_default("POST", "/api/cloud/auth/login", FakeReply::json(200, Json::object()));
    ASSERT_TRUE(client->post_public("/cloud/auth/login", {{"email", "a@b"}}));
    const auto login = server.requests().at(1);
    EXPECT_FALSE(login.header("Authorization"));
    EXPECT_FALSE(login.header("X-Nuvra-Billing-Scope"));
}

TEST_F(ReplyMapping, WithoutTokenNothingIsSent) {
    EXPECT_EQ(client->post_authenticated("/x", Json::object()).error(), CloudClientError::not_logged_in());
    EXPECT_EQ(client->delete_authenticated("/x").error(), CloudClientError::not_logged_in());
    sign_in(" \t ");
    EXPECT_EQ(client->put_authenticated("/x", Json::object()).error(), CloudClientError::not_logged_in());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ReplyMapping, CredentialsNeverFollowARedirectToAnotherOrigin) {
    test::FakeHttpsServer elsewhere;
    elsewhere.set_default("GET", "/steal", FakeReply::json(200, Json::object()));
    sign_in("secret-token");
    server.enqueue("GET", "/api/cloud/me", FakeReply::redirect(302, elsewhere.url("/steal")));
    auto cross = client->get_with_token("/cloud/me", "secret-token");
    ASSERT_FALSE(cross);
    EXPECT_EQ(cross.error().kind(), Kind::Offline);
    EXPECT_EQ(cross.error().display().find("secret-token"), std::string::npos);
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // A public call with a password in its body is not carried elsewhere either.
    server.enqueue("POST", "/api/cloud/auth/login", FakeReply::redirect(307, elsewhere.url("/steal")));
    EXPECT_EQ(client->post_public("/cloud/auth/login", {{"password", "pw"}}).error().kind(), Kind::Offline);
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // Within the origin the redirect is followed with the token.
    server.enqueue("GET", "/api/cloud/me", FakeReply::redirect(302, "/api/cloud/me2"));
    server.enqueue("GET", "/api/cloud/me2", FakeReply::json(200, {{"user", 1}}));
    ASSERT_TRUE(client->get_with_token("/cloud/me", "secret-token"));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(server.requests().back().header("X-Nuvra-Billing-Scope"), "personal");
}

TEST_F(ReplyMapping, TraceLinesNeedHome) {
    trace_cloud_request("send", "/cloud/model-call/chat", "task-1");
    trace_cloud_request("response", "/cloud/model-call/chat", std::nullopt);
    const auto lines = trace_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" event=send path=/cloud/model-call/chat task_id=task-1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" event=response path=/cloud/model-call/chat task_id=")) << lines[1];

    unsetenv("HOME");
    trace_cloud_request("send", "/x", "t");  // no HOME: nothing written, nothing thrown
    EXPECT_EQ(trace_lines().size(), 2u);
}

// ---------------------------------------------------------------- bodies cut short (local stand-in)

TEST(ReplyMappingTruncated, BodyCutShortIsInterruptedForEveryStatus) {
    test::LocalCloud cloud;
    auto client = CloudClient::create(std::make_shared<MemoryCredentialStore>(),
                                      CloudEndpoint{cloud.origin(), test::LocalCloud::ca_file()});
    ASSERT_TRUE(client);
    for (int status : {200, 401, 503}) {
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"method", "POST"},
                    {"path", "/api/cloud/auth/login"},
                    {"status", status},
                    {"body", {{"detail", std::string(4000, 'z')}}},
                    {"truncateAfter", 100}});
        auto got = (*client)->post_public("/cloud/auth/login", Json::object());
        ASSERT_FALSE(got) << status;
        EXPECT_EQ(got.error().kind(), Kind::ResponseInterrupted) << got.error().debug();
        EXPECT_TRUE(got.error().detail().starts_with(fmt::format("HTTP {} (application/json): ", status)))
            << got.error().detail();
    }
}

}  // namespace
}  // namespace nuvra
