// The local cloud stand-in holds its port alone: a second one started on it ends at once saying the port
// is taken, before it touches its state directory, and the running one answers every request.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "common/process.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalCloudPort, ASecondStandInOnATakenPortEndsAndTheFirstAnswersEveryRequest) {
    test::LocalCloud cloud;
    cloud.register_account("seller@example.com");
    const std::string address = cloud.origin().substr(std::string_view("https://").size());
    test::TempDir other_state;
    auto second = process::Child::spawn({.argv = {NUVRA_LOCAL_CLOUD_EXE, "--listen", address, "--state",
                                                  other_state.path().string()},
                                         .stdin_mode = process::Stdio::Null,
                                         .parent_death_signal = SIGTERM});
    ASSERT_TRUE(second) << second.error().display();
    // A stand-in that listens prints its address; this one prints nothing and ends.
    const auto line = second->read_line(60s);
    EXPECT_FALSE(line) << *line;

    // Sign-ins one after the other, each on a connection of its own: the first stand-in, which holds the
    // account, answers all of them.
    std::vector<long> statuses;
    for (int i = 0; i < 8; ++i) {
        http::Request login(http::Method::Post, cloud.origin() + "/api/cloud/auth/login");
        login.extra_ca_file = test::LocalCloud::ca_file();
        login.set_json({{"email", "seller@example.com"}, {"password", "correct horse"}});
        auto answer = http::perform(login);
        statuses.push_back(answer ? answer->status : -1);
    }
    EXPECT_EQ(statuses, std::vector<long>(8, 200));

    auto status = second->wait(30s);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->code(), 1);
    EXPECT_EQ(second->stderr_text(5s),
              "nuvra_local_cloud: cannot listen on " + address + ": the port is taken by another program\n");
    EXPECT_TRUE(stdfs::is_empty(other_state.path()));
}

}  // namespace
}  // namespace nuvra
