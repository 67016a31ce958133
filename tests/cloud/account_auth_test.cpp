#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "account_fixture.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;
using Kind = CloudClientError::Kind;

constexpr std::string_view kEmailError = "invalid cloud request: a valid email is required";
constexpr std::string_view kPasswordError =
    "invalid cloud request: password is required and registration passwords need at least 8 characters";
constexpr std::string_view kAgreementError = "invalid cloud request: current user agreement must be accepted";
constexpr std::string_view kMissingToken = "invalid Nuvra Cloud response: login response does not contain a token";

CloudAuthRequest auth(std::string email, std::string password, bool accepted = true,
                      std::string version = "2026-08-v2") {
    return {std::move(email), std::move(password), std::nullopt, accepted, std::move(version)};
}

class SignIn : public test::AccountCommands {};

TEST_F(SignIn, LocalChecksRefuseBeforeSending) {
    const std::string long_local(316, 'a');
    struct Case {
        std::string_view name;
        CloudAuthRequest request;
        bool registration;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"320-byte e-mail", auth(long_local + "@b.c", "p"), false, ""},
        {"321-byte e-mail", auth(long_local + "x@b.c", "p"), false, kEmailError},
        {"bare x@", auth("x@", "p"), false, ""},
        {"no @", auth("user.example.com", "secret123"), true, kEmailError},
        {"e-mail checked before password", auth("nobody", ""), false, kEmailError},
        {"one-character login password", auth("a@b.c", "p"), false, ""},
        {"empty login password", auth("a@b.c", ""), false, kPasswordError},
        {"7-byte registration password", auth("a@b.c", "1234567"), true, kPasswordError},
        {"three Chinese characters are 9 bytes", auth("a@b.c", "密码好"), true, ""},
        {"version with a trailing blank", auth("a@b.c", "p", true, "2026-08-v2 "), false, kAgreementError},
        {"agreement not accepted", auth("a@b.c", "secret123", false), true, kAgreementError},
        {"other version on registration", auth("a@b.c", "secret123", true, "2026-08-v1"), true, kAgreementError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = validate_auth(c.request, c.registration);
        EXPECT_EQ(checked ? "" : checked.error().display(), c.error);
        if (c.error.empty()) continue;
        auto sent = c.registration ? client->register_account(c.request) : client->login(c.request);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().display(), c.error);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SignIn, LoginSendsTheNormalisedBodyStoresTheTokenAndAnswersTheOverview) {
    script_overview();
    server.enqueue("POST", "/api/cloud/auth/login", FakeReply::json(200, {{"token", " tok-A "}, {"user", 1}}));

    EXPECT_EQ(call("cloud_login", {{"request",
                                    {{"email", "  Ärger@Example.COM "},
                                     {"password", " pw "},
                                     {"agreementAccepted", true},
                                     {"agreementVersion", "2026-08-v2"},
                                     {"unknown", 1}}}}),
              kOverview);
    const auto login = requests_to("/api/cloud/auth/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].body,
              R"({"agreement_accepted":true,"agreement_version":"2026-08-v2","email":"ärger@example.com","password":" pw "})");
    EXPECT_FALSE(login[0].header("Authorization"));
    EXPECT_FALSE(login[0].header("X-Nuvra-Billing-Scope"));
    EXPECT_EQ(stored_token(), " tok-A ");
    EXPECT_EQ(requests_to("/api/cloud/me").at(0).header("Authorization"), "Bearer  tok-A")
        << "the server drops the trailing blank of a header value";
    EXPECT_EQ(client->billing_scope().team_id, "t-1");
}

TEST_F(SignIn, RegistrationSendsNameOrNullAndTakesThePositionalForm) {
    script_overview();
    server.set_default("POST", "/api/cloud/auth/register", FakeReply::json(200, {{"token", "tok-R"}}));

    EXPECT_EQ(call("cloud_register",
                   {{"request", {"a@b.c", "12345678", nullptr, true, "2026-08-v2"}}}),
              kOverview);
    EXPECT_EQ(call("cloud_register",
                   {{"request", {{"email", "a@b.c"}, {"password", "12345678"}, {"name", " 小王 "},
                                 {"agreementAccepted", true}, {"agreementVersion", "2026-08-v2"}}}}),
              kOverview);
    const auto sent = requests_to("/api/cloud/auth/register");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Json::parse(sent[0].body).at("name"), nullptr);
    EXPECT_EQ(Json::parse(sent[1].body).at("name"), " 小王 ");

    // Six values, a missing key or a wrong type never reach the client.
    const Json refused[] = {
        {{"request", {"a@b.c", "12345678", nullptr, true, "2026-08-v2", 1}}},
        {{"request", {{"email", "a@b.c"}, {"password", "12345678"}, {"agreementAccepted", true}}}},
        {{"request", {{"email", "a@b.c"}, {"password", "12345678"}, {"agreementAccepted", "yes"},
                      {"agreementVersion", "2026-08-v2"}}}},
    };
    for (const Json& args : refused) {
        const std::string answer = call("cloud_register", args);
        EXPECT_TRUE(answer.starts_with("error: ") && answer.find("request") != std::string::npos) << answer;
    }
    EXPECT_EQ(requests_to("/api/cloud/auth/register").size(), 2u);
}

TEST_F(SignIn, RepliesWithoutAUsableTokenStoreNothing) {
    sign_in("earlier");
    for (const Json& reply : {Json{{"user", 1}}, Json{{"token", ""}}, Json{{"token", 7}}}) {
        server.enqueue("POST", "/api/cloud/auth/login", FakeReply::json(200, reply));
        EXPECT_EQ(call("cloud_login", {{"request", {"a@b.c", "p", nullptr, true, "2026-08-v2"}}}),
                  "error: " + std::string(kMissingToken));
    }
    EXPECT_EQ(stored_token(), "earlier");
    EXPECT_TRUE(requests_to("/api/cloud/teams").empty());
}

TEST_F(SignIn, RefusedPasswordIsAnApiErrorAndKeepsTheSession) {
    sign_in("earlier");
    server.enqueue("POST", "/api/cloud/auth/login",
                   FakeReply::json(401, {{"detail", {{"code", "INVALID_CREDENTIALS"}, {"message", "邮箱或密码错误"}}}}));
    EXPECT_EQ(call("cloud_login", {{"request", {"a@b.c", "p", nullptr, true, "2026-08-v2"}}}),
              "error: Nuvra Cloud API returned HTTP 401: 邮箱或密码错误");
    EXPECT_EQ(stored_token(), "earlier");
}

TEST_F(SignIn, FailedOverviewSignsOutAgain) {
    sign_in("earlier");
    client->set_billing_scope({"team", "t-9", "Nine"});
    server.enqueue("POST", "/api/cloud/auth/login", FakeReply::json(200, {{"token", "tok-new"}}));
    server.enqueue("GET", "/api/cloud/teams", FakeReply::json(500, {{"message", "down"}}));

    EXPECT_EQ(call("cloud_login", {{"request", {"a@b.c", "p", nullptr, true, "2026-08-v2"}}}),
              "error: Nuvra Cloud API returned HTTP 500: down");
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(client->billing_scope(), CloudBillingScope::personal());
    EXPECT_EQ(requests_to("/api/cloud/teams").at(0).header("Authorization"), "Bearer tok-new");
}

// The token stops being the stored one while the overview loads: the account is not answered as the
// signed-in one, and what is stored then stays.
TEST_F(SignIn, AnAccountWhoseTokenIsNoLongerStoredIsNotAnswered) {
    script_overview();
    struct Case {
        std::string_view name;
        std::function<void()> meanwhile;
        std::string_view answer;
        std::optional<std::string> left;
    };
    const Case cases[] = {
        {"signed out", [this] { ASSERT_TRUE(client->logout()); }, "error: not logged in to Nuvra Cloud", std::nullopt},
        {"another token", [this] { sign_in("tok-other"); },
         "error: Nuvra Cloud session was replaced by another device", "tok-other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_handler("GET", "/api/cloud/wallet", [meanwhile = c.meanwhile](const test::ReceivedRequest&) {
            meanwhile();
            return FakeReply::json(200, {{"balance", 1}});
        });
        server.enqueue("POST", "/api/cloud/auth/login", FakeReply::json(200, {{"token", "tok-A"}}));
        EXPECT_EQ(call("cloud_login", {{"request", {"a@b.c", "p", nullptr, true, "2026-08-v2"}}}), c.answer);
        EXPECT_EQ(stored_token(), c.left);
    }
}

TEST_F(SignIn, CredentialStoreRefusalIsACredentialError) {
    auto created = CloudClient::create(std::make_shared<test::BrokenCredentialStore>(),
                                       CloudEndpoint{server.origin(), test::FakeHttpsServer::ca_file()});
    ASSERT_TRUE(created);
    auto done = (*created)->finish_auth(Json{{"token", "tok"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "Windows credential storage failed: keyring is locked");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace nuvra
