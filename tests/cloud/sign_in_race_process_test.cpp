// Sign-ins and session checks that overlap in the real program (headless host) against the local cloud
// stand-in, each order forced by a held request: whichever finishes last, the session the service keeps
// is the one left stored, and the page is never told of an account that is not signed in.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "cloud_fixture.hpp"
#include "support/sanitizer_options.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::HeadlessProgram;

constexpr std::string_view kReplaced = "Nuvra Cloud session was replaced by another device";

// True once the stand-in has received a request for `path`.
bool await_request(const test::LocalCloud& cloud, const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        for (const auto& request : cloud.requests())
            if (request["path"] == path) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// A sign-in that has answered has stored its token. One that cannot store it while the other is under
// way gets a moment to show that it waits.
template <class Answer>
void give_time_to_finish(const std::future<Answer>& later) {
    (void)later.wait_for(2s);
}

std::string handoff_code(const test::LocalCloud& cloud, const std::string& email) {
    return cloud.call(http::Method::Post, "/__control/handoff-codes", {{"email", email}}).at("code");
}

void expect_signed_in_as(const HeadlessProgram& program, const std::string& email) {
    EXPECT_EQ(program.call("has_cloud_session"), Json({{"ok", true}, {"value", true}}));
    const Json account = program.call("get_cloud_account");
    ASSERT_EQ(account["ok"], true) << account.dump();
    EXPECT_EQ(account["value"]["user"]["email"], email);
}

// A browser sign-in and a hand-off finishing together (one window can do this): the service keeps the
// hand-off's session, the later one it issued. The browser sign-in's overview meets SESSION_REPLACED
// either while the hand-off is under way, or after the hand-off has finished when its poll reply (with
// the older token) arrives last.
TEST(SignInRaceProcess, TheSessionTheServiceKeepsStaysStored) {
    struct Case {
        std::string_view name;
        bool hold_overview;  // else the poll reply is held
    };
    for (const Case& c : {Case{"overview held", true}, Case{"poll reply held", false}}) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        test::LocalCloud cloud;
        HeadlessProgram program(home.path(), cloud.origin());
        const std::string email = "race@example.com";
        cloud.register_account(email);

        const Json started = program.call("cloud_browser_login_start");
        ASSERT_EQ(started["ok"], true) << started.dump();
        const std::string ticket = started["value"]["ticket"];
        cloud.call(http::Method::Post, "/__control/authorize-ticket", {{"ticket", ticket}, {"email", email}});
        const std::string held =
            c.hold_overview ? "/api/cloud/teams" : "/api/cloud/desktop-login/tickets/" + ticket;
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"method", "GET"}, {"path", held}, {"passThrough", true}, {"hold", "browser"}});

        auto browser = std::async(std::launch::async, [&] {
            return program.call("cloud_browser_login_poll",
                                {{"ticket", ticket}, {"verifier", started["value"]["verifier"]}});
        });
        ASSERT_TRUE(await_request(cloud, held));
        auto handoff = std::async(std::launch::async, [&, code = handoff_code(cloud, email)] {
            return program.call("cloud_handoff_login", {{"code", code}});
        });
        give_time_to_finish(handoff);
        cloud.call(http::Method::Post, "/__control/release", {{"hold", "browser"}});

        EXPECT_EQ(browser.get(), Json({{"ok", false}, {"error", kReplaced}}));
        const Json handed = handoff.get();
        ASSERT_EQ(handed["ok"], true) << handed.dump();
        EXPECT_EQ(handed["value"]["user"]["email"], email);
        expect_signed_in_as(program, email);
    }
}

// A session check that finds its token expired erases that token only: a sign-in that stores a new one
// while the erase is under way (the Secret Service's delete held) keeps it.
TEST(SignInRaceProcess, AnExpiredSessionCheckErasesOnlyTheTokenItChecked) {
    test::TempDir home;
    test::TempDir keyring;
    test::LocalCloud cloud;
    // The preloaded stand-in comes ahead of the sanitizer's runtime.
    HeadlessProgram program(home.path(), cloud.origin(),
                            {{"LD_PRELOAD", NUVRA_FAKE_SECRET_SERVICE},
                             {"NUVRA_FAKE_KEYRING_DIR", keyring.path().string()},
                             {"ASAN_OPTIONS", test::asan_options_with("verify_asan_link_order=0")}},
                            {}, false);
    const std::string email = "check@example.com";
    ASSERT_EQ(program.register_account(email)["ok"], true);
    cloud.call(http::Method::Post, "/__control/expire-sessions", {{"email", email}});

    std::ofstream(keyring.path() / "hold-clear").put('\n');
    auto check = std::async(std::launch::async, [&] { return program.call("get_cloud_session"); });
    for (int i = 0; i < 400 && !std::filesystem::exists(keyring.path() / "clear-held"); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(keyring.path() / "clear-held"));

    auto handoff = std::async(std::launch::async, [&, code = handoff_code(cloud, email)] {
        return program.call("cloud_handoff_login", {{"code", code}});
    });
    give_time_to_finish(handoff);
    std::filesystem::remove(keyring.path() / "hold-clear");

    EXPECT_EQ(check.get(),
              Json({{"ok", true}, {"value", {{"loggedIn", false}, {"account", nullptr}, {"reason", "expired"}}}}));
    const Json handed = handoff.get();
    ASSERT_EQ(handed["ok"], true) << handed.dump();
    expect_signed_in_as(program, email);
}

}  // namespace
}  // namespace nuvra
