#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;

constexpr std::string_view kTickets = "/api/cloud/desktop-login/tickets";
const std::string kTicket = "TICKET_abcdefghij-0123";  // 22 bytes
const std::string kVerifier(64, 'z');

bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class BrowserLogin : public test::AccountCommands {};

TEST_F(BrowserLogin, StartMakesAFreshVerifierAndOpensTheLoginPage) {
    server.set_default("POST", std::string(kTickets), FakeReply::json(200, {{"ticket", kTicket}, {"expires_in", 120}}));

    const Json first = Json::parse(call("cloud_browser_login_start"));
    const Json second = Json::parse(call("cloud_browser_login_start"));
    EXPECT_EQ(first.dump(), Json({{"expiresIn", 120}, {"loginUrl", server.origin() + "/desktop-login?ticket=" + kTicket},
                                  {"ticket", kTicket}, {"verifier", first.at("verifier")}})
                                .dump());
    for (const Json& start : {first, second}) {
        const std::string verifier = start.at("verifier");
        EXPECT_EQ(verifier.size(), 64u);
        EXPECT_TRUE(is_lower_hex(verifier)) << verifier;
    }
    EXPECT_NE(first.at("verifier"), second.at("verifier"));
    EXPECT_EQ(launcher->opened, std::vector<std::string>(2, first.at("loginUrl")));

    const auto sent = requests_to(kTickets);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Json::parse(sent[0].body), Json({{"verifier", first.at("verifier")}}));
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_EQ(call("cloud_browser_login_start").find(R"({"ticket":)"), 0u) << "keys keep their declared order";
}

TEST_F(BrowserLogin, OpenerFailureAnswersItsText) {
    server.set_default("POST", std::string(kTickets), FakeReply::json(200, {{"ticket", kTicket}}));
    launcher->failure = "no browser is installed";
    EXPECT_EQ(call("cloud_browser_login_start"), "error: no browser is installed");
}

TEST_F(BrowserLogin, TicketLifetimeAndTicketShape) {
    const struct {
        Json expires_in;  // null: absent
        std::uint64_t expected;
    } lifetimes[] = {{900, 600}, {0, 0}, {600, 600}, {-5, 300}, {12.5, 300}, {"60", 300}, {nullptr, 300}};
    for (const auto& c : lifetimes) {
        SCOPED_TRACE(c.expires_in.dump());
        Json reply = {{"ticket", kTicket}};
        if (!c.expires_in.is_null()) reply["expires_in"] = c.expires_in;
        server.enqueue("POST", std::string(kTickets), FakeReply::json(200, reply));
        auto login = client->begin_browser_login();
        ASSERT_TRUE(login) << login.error().debug();
        EXPECT_EQ(login->expires_in, c.expected);
    }

    for (const Json& ticket : {Json(std::string(19, 'a')), Json(std::string(129, 'a')), Json(kTicket + "."),
                               Json(12345678901234567890u), Json(nullptr)}) {
        SCOPED_TRACE(ticket.dump());
        server.enqueue("POST", std::string(kTickets), FakeReply::json(200, {{"ticket", ticket}}));
        auto login = client->begin_browser_login();
        ASSERT_FALSE(login);
        EXPECT_EQ(login.error().display(), "invalid Nuvra Cloud response: login ticket response is invalid");
    }
}

TEST(BrowserLoginOrigin, LosesExactlyTheFinalApi) {
    auto created = CloudClient::create(std::make_shared<MemoryCredentialStore>(),
                                       CloudEndpoint{"https://cloud.example.com:8443", {}});
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)->api_base(), "https://cloud.example.com:8443/api");
    EXPECT_EQ((*created)->service_origin(), "https://cloud.example.com:8443");
}

TEST_F(BrowserLogin, PollChecksLocallyThenReadsTheStatus) {
    const std::string path = std::string(kTickets) + "/" + kTicket;
    for (const auto& [ticket, verifier] : std::vector<std::pair<std::string, std::string>>{
             {kTicket, std::string(63, 'a')}, {kTicket, std::string(65, 'a')}, {"TICKET/abcdefghij-0123", kVerifier},
             {std::string(19, 'a'), kVerifier}}) {
        EXPECT_EQ(call("cloud_browser_login_poll", {{"ticket", ticket}, {"verifier", verifier}}),
                  "error: invalid cloud request: invalid login ticket");
    }
    EXPECT_EQ(server.request_count(), 0u);

    sign_in("earlier");
    server.enqueue("GET", path, FakeReply::json(200, {{"status", "pending"}}));
    server.enqueue("GET", path, FakeReply::json(200, {{"status", "expired"}}));
    server.enqueue("GET", path, FakeReply::json(200, {{"token", "tok"}}));
    server.enqueue("GET", path, FakeReply::json(200, {{"status", "authorized"}}));
    const Json args = {{"ticket", kTicket}, {"verifier", kVerifier}};
    EXPECT_EQ(call("cloud_browser_login_poll", args), "null");
    EXPECT_EQ(call("cloud_browser_login_poll", args),
              "error: invalid Nuvra Cloud response: unexpected login ticket status");
    EXPECT_EQ(call("cloud_browser_login_poll", args),
              "error: invalid Nuvra Cloud response: unexpected login ticket status");
    EXPECT_EQ(call("cloud_browser_login_poll", args),
              "error: invalid Nuvra Cloud response: login response does not contain a token");
    EXPECT_EQ(stored_token(), "earlier");

    script_overview();
    server.enqueue("GET", path, FakeReply::json(200, {{"status", "authorized"}, {"token", "tok-B"}}));
    EXPECT_EQ(call("cloud_browser_login_poll", args), kOverview);
    EXPECT_EQ(stored_token(), "tok-B");
    for (const auto& poll : requests_to(path)) {
        EXPECT_EQ(poll.method, "GET");
        EXPECT_EQ(poll.header("X-Desktop-Verifier"), kVerifier);
        EXPECT_FALSE(poll.header("Authorization"));
        EXPECT_FALSE(poll.header("X-Nuvra-Billing-Scope"));
    }
}

TEST_F(BrowserLogin, HandOffRedeemsAWellFormedCode) {
    for (const std::string& code : {" " + kTicket, kTicket + " ", std::string(129, 'a'), std::string("code.with.dots.1234567")}) {
        EXPECT_EQ(call("cloud_handoff_login", {{"code", code}}), "error: invalid cloud request: invalid login code");
    }
    EXPECT_EQ(server.request_count(), 0u);

    script_overview();
    server.enqueue("POST", "/api/cloud/desktop-login/handoff/redeem", FakeReply::json(200, {{"token", "tok-H"}}));
    EXPECT_EQ(call("cloud_handoff_login", {{"code", kTicket}}), kOverview);
    EXPECT_EQ(Json::parse(requests_to("/api/cloud/desktop-login/handoff/redeem").at(0).body), Json({{"code", kTicket}}));
    EXPECT_EQ(stored_token(), "tok-H");
}

// The three ways of signing in against the local stand-in.
TEST(SignInLocalCloud, PasswordTicketAndHandOff) {
    test::TempHome home;
    test::LocalCloud cloud;
    auto credentials = std::make_shared<MemoryCredentialStore>();
    const auto created = cloud.client(credentials);
    const CloudClient& client = *created;

    auto registered = client.register_account({" Shop@Example.com ", "correct horse", "小店", true, "2026-08-v2"});
    ASSERT_TRUE(registered) << registered.error().debug();
    EXPECT_EQ(registered->user.at("email"), "shop@example.com");
    auto wrong = client.login({"shop@example.com", "wrong", std::nullopt, true, "2026-08-v2"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().status(), 401);

    auto ticket = client.begin_browser_login();
    ASSERT_TRUE(ticket) << ticket.error().debug();
    EXPECT_EQ(ticket->login_url, cloud.origin() + "/desktop-login?ticket=" + ticket->ticket);
    auto pending = client.poll_browser_login(ticket->ticket, ticket->verifier);
    ASSERT_TRUE(pending) << pending.error().debug();
    EXPECT_FALSE(*pending);
    auto foreign = client.poll_browser_login(ticket->ticket, std::string(64, '0'));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().status(), 403);
    cloud.call(http::Method::Post, "/__control/authorize-ticket", {{"ticket", ticket->ticket}, {"email", "shop@example.com"}});
    auto authorized = client.poll_browser_login(ticket->ticket, ticket->verifier);
    ASSERT_TRUE(authorized) << authorized.error().debug();
    ASSERT_TRUE(*authorized);
    EXPECT_EQ((*authorized)->user.at("email"), "shop@example.com");
    const std::string ticket_token = *client.token();

    const std::string code =
        cloud.call(http::Method::Post, "/__control/handoff-codes", {{"email", "shop@example.com"}}).at("code");
    auto handed = client.redeem_handoff_code(code);
    ASSERT_TRUE(handed) << handed.error().debug();
    EXPECT_NE(*client.token(), ticket_token);
    auto again = client.redeem_handoff_code(code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status(), 400);
}

}  // namespace
}  // namespace nuvra
