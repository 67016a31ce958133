// The canvas commands in the real program (headless host) against the local cloud stand-in: the capability
// refresh waits for a sign-in and is forced by it, a forced read revalidates with the cached ETag, the
// authorized roots outlive a restart, and assistant results resume after a cut-off body.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using test::HeadlessProgram;

std::filesystem::path database_of(const std::filesystem::path& home) {
    return home / "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db";
}

std::vector<Json> requests_to(const test::LocalCloud& cloud, std::string_view path) {
    std::vector<Json> found;
    for (const Json& request : cloud.requests())
        if (request["path"] == path) found.push_back(request);
    return found;
}

std::string header_of(const Json& request, std::string_view name) {
    for (const Json& pair : request["headers"]) {
        std::string key = pair[0].get<std::string>();
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) return pair[1].get<std::string>();
    }
    return {};
}

// Waits (generously) for `done`, checking every 50 ms; the work happens in other processes.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

bool capability_cached(const std::filesystem::path& home) {
    auto connection = sqlite::Connection::open(database_of(home));
    if (!connection) return false;
    auto statement = connection->prepare("SELECT COUNT(*) FROM canvas_capability_cache");
    if (!statement) return false;
    auto row = statement->step();
    if (!row || !*row) return false;
    auto count = statement->get<std::int64_t>(0);
    return count && *count > 0;
}

void sign_in(const HeadlessProgram& program) {
    const Json reply = program.call("cloud_register", {{"request",
                                                        {{"email", "canvas@example.com"},
                                                         {"password", "correct horse"},
                                                         {"name", nullptr},
                                                         {"agreementAccepted", true},
                                                         {"agreementVersion", "2026-08-v2"}}}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
}

TEST(CanvasProcess, CapabilitiesWaitForSignInAndRevalidateWhenForced) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin());

    // Signed out: the start-up refresh sends nothing and the command refuses without a request.
    ASSERT_EQ(program.call("get_authorized_file_roots")["ok"], true);
    EXPECT_EQ(program.call("get_canvas_capabilities", {{"force", false}})["ok"], false);
    EXPECT_TRUE(requests_to(cloud, "/api/v1/canvas/capabilities").empty());

    // A sign-in starts a forced refresh by itself.
    sign_in(program);
    ASSERT_TRUE(eventually([&] { return capability_cached(home.path()); }));
    auto fetched = requests_to(cloud, "/api/v1/canvas/capabilities");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_TRUE(header_of(fetched[0], "if-none-match").empty());

    // A fresh cache answers without traffic; a forced read revalidates with the ETag and gets 304.
    const Json cached = program.call("get_canvas_capabilities", {{"force", false}});
    ASSERT_EQ(cached["ok"], true) << cached.dump();
    EXPECT_EQ(requests_to(cloud, "/api/v1/canvas/capabilities").size(), 1u);
    const Json forced = program.call("get_canvas_capabilities", {{"force", true}});
    ASSERT_EQ(forced["ok"], true) << forced.dump();
    EXPECT_EQ(forced["value"], cached["value"]);
    EXPECT_EQ(forced["value"]["capabilities"].size(), 7u);
    fetched = requests_to(cloud, "/api/v1/canvas/capabilities");
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(header_of(fetched[1], "if-none-match").rfind("\"cap-", 0), 0u) << fetched[1].dump();
}

TEST(CanvasProcess, AuthorizedRootsOutliveARestart) {
    test::TempDir home;
    test::LocalCloud cloud;
    const auto shop = home.path() / "shop files";
    std::filesystem::create_directories(shop);
    const std::string canonical = std::filesystem::canonical(shop).string();
    {
        HeadlessProgram program(home.path(), cloud.origin());
        const Json added = program.call("authorize_file_root", {{"path", shop.string()}});
        ASSERT_EQ(added["ok"], true) << added.dump();
        EXPECT_NE(added["value"].dump().find(canonical), std::string::npos) << added.dump();
        ASSERT_TRUE(program.terminate(std::chrono::seconds(30)));
    }
    HeadlessProgram restarted(home.path(), cloud.origin());
    const Json roots = restarted.call("get_authorized_file_roots");
    ASSERT_EQ(roots["ok"], true) << roots.dump();
    EXPECT_NE(roots["value"].dump().find(canonical), std::string::npos) << roots.dump();
}

TEST(CanvasProcess, AssistantResultsResumeAfterACutOffBody) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin());
    sign_in(program);

    const Json plan = program.call("create_canvas_assistant_plan",
                                   {{"payload", {{"prompt", "保温杯详情页"}}}, {"idempotencyKey", "plan-1"}});
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    const Json run = program.call("confirm_canvas_assistant_plan",
                                  {{"planToken", plan["value"]["plan_token"]}, {"confirmed", true}});
    ASSERT_EQ(run["ok"], true) << run.dump();
    const std::string run_id = run["value"]["run_id"];
    std::string status;
    for (int poll = 0; poll < 5 && status != "succeeded"; ++poll) {
        const Json read = program.call("get_canvas_assistant_run_status", {{"runId", run_id}});
        ASSERT_EQ(read["ok"], true) << read.dump();
        status = read["value"]["status"];
    }
    ASSERT_EQ(status, "succeeded");

    // The first file's body stops after 300 bytes: the call fails and keeps what arrived.
    const std::string first_path = "/api/v1/canvas/assistant/runs/" + run_id + "/files/1.png";
    cloud.call(http::Method::Post, "/__control/replies",
               {{"method", "GET"}, {"path", first_path}, {"passThrough", true}, {"truncateAfter", 300}});
    const Json cut = program.call("download_canvas_assistant_run_results", {{"taskId", "task-a"}, {"runId", run_id}});
    ASSERT_EQ(cut["ok"], false) << cut.dump();

    const Json saved = program.call("download_canvas_assistant_run_results", {{"taskId", "task-a"}, {"runId", run_id}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    ASSERT_EQ(saved["value"].size(), 2u);

    // The second attempt asked for the rest only, and both files match what the results announced.
    const auto first = requests_to(cloud, first_path);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(header_of(first[0], "range").empty());
    EXPECT_EQ(header_of(first[1], "range"), "bytes=300-");
    EXPECT_EQ(header_of(first[1], "authorization").rfind("Bearer ", 0), 0u);
    // The public link gets no token.
    const auto second = requests_to(cloud, "/files/assistant/" + run_id + "/2.png");
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(header_of(second.back(), "authorization").empty());

    const Json foreign = cloud.call(http::Method::Get, "/api/v1/canvas/assistant/runs/" + run_id + "/results",
                                      nullptr, cloud.register_account("other@example.com"));
    EXPECT_EQ(foreign["detail"]["code"], "RUN_NOT_FOUND");  // another account sees nothing
    for (const Json& path : saved["value"]) {
        std::ifstream in(path.get<std::string>(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
    }
}

}  // namespace
}  // namespace nuvra
