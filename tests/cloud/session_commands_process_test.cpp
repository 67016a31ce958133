// The session commands of the real program (headless host, in-memory credentials) against the local
// cloud stand-in, each in its own process.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud_fixture.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

using test::HeadlessProgram;

TEST(SessionCommandsProcess, AnswerThroughTheHeadlessHost) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin());

    EXPECT_EQ(program.call("has_cloud_session"), Json({{"ok", true}, {"value", false}}));
    EXPECT_EQ(program.call("get_cloud_session"),
              Json({{"ok", true}, {"value", {{"loggedIn", false}, {"account", nullptr}, {"reason", "not_logged_in"}}}}));
    EXPECT_EQ(program.call("get_cloud_account"), Json({{"ok", false}, {"error", "not logged in to Nuvra Cloud"}}));
    EXPECT_EQ(program.call("cloud_logout"), Json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(program.call("cloud_logout"), Json({{"ok", true}, {"value", nullptr}}));
    // Without a session nothing reaches the service.
    EXPECT_TRUE(cloud.requests().empty());
}

// A session watch keeps a stream open on the blocking pool; the program must still end on SIGTERM.
TEST(SessionCommandsProcess, SigtermEndsTheProgramWhileTheSessionIsWatched) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin());

    ASSERT_EQ(program.register_account("watch@example.com")["ok"], true);
    ASSERT_EQ(program.call("start_cloud_session_watch")["ok"], true);
    // The stream is open once the stand-in has seen it.
    for (int i = 0; i < 100; ++i) {
        bool seen = false;
        for (const auto& request : cloud.requests())
            seen = seen || request["path"].get<std::string>().ends_with("/desktop-session/events");
        if (seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const auto status = program.terminate(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the program did not end after SIGTERM";
    EXPECT_TRUE(status->success()) << status->display();
}

// A synchronous command that waits on a slow cloud holds up no other command: the page's next calls are
// answered while it still waits.
TEST(SessionCommandsProcess, ASlowSynchronousCommandHoldsUpNoOther) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin());
    ASSERT_EQ(program.register_account("slow@example.com")["ok"], true);
    cloud.call(http::Method::Post, "/__control/replies",
               {{"method", "GET"}, {"path", "/api/cloud/tasks"}, {"passThrough", true}, {"delayMs", 8000}});

    auto slow = std::async(std::launch::async, [&] { return program.call("get_cloud_data", {{"kind", "tasks"}}); });
    // The slow read is under way once the stand-in has seen it.
    for (int i = 0; i < 200; ++i) {
        bool seen = false;
        for (const auto& request : cloud.requests()) seen = seen || request["path"] == "/api/cloud/tasks";
        if (seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(program.call("has_cloud_session"), Json({{"ok", true}, {"value", true}}));
    EXPECT_EQ(program.call("get_experts")["ok"], true);
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(slow.get()["ok"], true);
}

}  // namespace
}  // namespace nuvra
