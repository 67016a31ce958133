// The session commands of the real program (headless host, in-memory credentials) against the local
// cloud stand-in, each in its own process.

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

class Program {
  public:
    Program(const std::filesystem::path& home, const std::string& cloud_origin) {
        auto child = process::Child::spawn(
            {.argv = {NUVRA_ASSISTANT_EXE, "--headless", "--listen", "127.0.0.1:0", "--credentials", "memory"},
             .env = {{"HOME", home.string()}, {"NUVRA_DEV_CLOUD_ORIGIN", cloud_origin}},
             .stdin_mode = process::Stdio::Null});
        if (!child) throw std::runtime_error("cannot start the program: " + child.error().display());
        child_ = std::make_unique<process::Child>(std::move(*child));
        const std::string prefix = "NUVRA_HEADLESS_URL=";
        for (int i = 0; i < 20; ++i) {
            auto line = child_->read_line(std::chrono::seconds(30));
            if (!line) break;
            if (!line->starts_with(prefix)) continue;
            const std::string url = line->substr(prefix.size());
            const auto mark = url.find("/?token=");
            origin_ = url.substr(0, mark);
            token_ = url.substr(mark + 8);
            return;
        }
        throw std::runtime_error("the program printed no address: " + child_->stderr_text(std::chrono::seconds(1)));
    }

    // {"ok":true,"value":...} or {"ok":false,"error":"..."}
    Json call(const std::string& command) const {
        http::Request request(http::Method::Post, origin_ + "/ipc/" + command);
        request.bearer_token = token_;
        request.set_json(Json::object());
        request.timeout = std::chrono::seconds(60);
        auto response = http::perform(request);
        if (!response) throw std::runtime_error(response.error().display());
        return Json::parse(response->body);
    }

  private:
    std::unique_ptr<process::Child> child_;
    std::string origin_;
    std::string token_;
};

TEST(SessionCommandsProcess, AnswerThroughTheHeadlessHost) {
    test::TempDir home;
    test::LocalCloud cloud;
    Program program(home.path(), cloud.origin());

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
