// The session commands of the real program (headless host, in-memory credentials) against the local
// cloud stand-in, each in its own process.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nuvra
