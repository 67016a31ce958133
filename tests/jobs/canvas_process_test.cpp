// The canvas commands in the real program (headless host) against the local cloud stand-in: the capability
// refresh waits for a sign-in and is forced by it, a forced read revalidates with the cached ETag, the
// authorized roots outlive a restart, assistant results resume after a cut-off body, and canvas and video
// jobs run from creation to their saved results.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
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
    const Json reply = program.register_account("canvas@example.com");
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

// ---------------------------------------------------------------- canvas and video jobs

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A signed-in program (started with `env`) whose expert "designer" holds `tool`, with an authorized folder
// of shop files.
struct JobRoad {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program;
    std::filesystem::path shop = home.path() / "shop";

    explicit JobRoad(std::initializer_list<std::string_view> tools, std::vector<process::EnvChange> env = {})
        : program(home.path(), cloud.origin(), std::move(env)) {
        std::filesystem::create_directories(shop);
        sign_in(program);
        for (std::string_view tool : tools) {
            const Json granted = program.call("set_tool_grant", {{"expertId", "designer"}, {"toolId", tool}, {"enabled", true}});
            EXPECT_EQ(granted["ok"], true) << granted.dump();
        }
        const Json added = program.call("authorize_file_root", {{"path", shop.string()}});
        EXPECT_EQ(added["ok"], true) << added.dump();
    }

    std::string file(const std::string& name, const std::string& bytes) const {
        std::ofstream(shop / name, std::ios::binary) << bytes;
        return (shop / name).string();
    }

    // Reads the job until `done` says so, at most five times; the last answer.
    Json poll(const std::string& command, const std::string& job_id, std::initializer_list<std::string_view> done) {
        Json read;
        for (int i = 0; i < 5; ++i) {
            read = program.call(command, {{"jobId", job_id}});
            if (read["ok"] != true) break;
            const std::string status = read["value"].value("status", "");
            if (std::find(done.begin(), done.end(), status) != done.end()) break;
        }
        return read;
    }
};

Json job_request(const std::string& task, const std::string& intent, Json inputs, Json options = Json::object()) {
    return {{"localTaskId", task},        {"clientTaskId", task},  {"intent", intent},
            {"schemaVersion", "1.0"},     {"capabilityVersion", "2026-06-01"},
            {"inputs", std::move(inputs)}, {"options", std::move(options)},
            {"idempotencyKey", task + "-" + intent}};
}

Json run_args(const std::string& task, Json request) {
    return {{"userId", "local-user"}, {"expertId", "designer"}, {"taskId", task}, {"stepId", task + "-create"},
            {"request", std::move(request)}, {"confirmed", false}};
}

TEST(JobProcess, AVideoFromTwoReferencesIsGeneratedAndSavedOnce) {
    JobRoad road({"nuvra.video_generate"});
    Json args = run_args("task:v1", job_request("task:v1", "video_generate",
                                                {{"prompt", "保温杯开箱"}, {"model", "minimax-h3"}, {"duration", 5}},
                                                {{"route", "direct_video"}}));
    args["sourcePaths"] = {road.file("front.png", "front picture"), road.file("side.webp", "side picture")};
    const Json created = road.program.call("run_video_job", args);
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string job_id = created["value"]["job_id"];
    EXPECT_EQ(created["value"]["status"], "queued");

    const auto uploads = requests_to(road.cloud, "/api/cloud/assets/upload");
    ASSERT_EQ(uploads.size(), 2u);
    const Json body = Json::parse(requests_to(road.cloud, "/v1/videos").at(0)["body"].get<std::string>());
    ASSERT_EQ(body["input"]["media"].size(), 2u);
    EXPECT_EQ(body["input"]["media"][0]["type"], "reference_image");
    EXPECT_EQ(body["task_id"], "task:v1");
    EXPECT_TRUE(header_of(uploads[0], "x-nuvra-billing-scope").empty());

    const Json finished = road.poll("get_video_job", job_id, {"completed"});
    ASSERT_EQ(finished["ok"], true) << finished.dump();
    EXPECT_EQ(finished["value"]["status"], "completed");
    EXPECT_EQ(finished["value"]["progress"], 100);

    const Json saved = road.program.call("download_video_result", {{"localTaskId", "task:v1"}, {"jobId", job_id}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    ASSERT_EQ(saved["value"].size(), 1u);
    const std::filesystem::path video = saved["value"][0].get<std::string>();
    EXPECT_EQ(video.parent_path().parent_path().filename(), "task_v1");
    EXPECT_EQ(read_bytes(video).substr(4, 4), "ftyp");

    const Json again = road.program.call("download_video_result", {{"localTaskId", "task:v1"}, {"jobId", job_id}});
    EXPECT_EQ(again, saved);
    EXPECT_EQ(requests_to(road.cloud, "/v1/videos/" + job_id + "/content").size(), 1u);

    const Json link = road.program.call("get_canvas_job_link", {{"localTaskId", "task:v1"}});
    EXPECT_EQ(link["value"]["intent"], "video_generate");
    EXPECT_EQ(link["value"]["status"], "completed");
}

// A page creates a video job under its claim on the task and is gone (its lease lapsed) while the creation
// is out; another page takes the task over. The job the cloud made is linked to its task all the same, so
// the page that drives the task now finds it there and follows that one job.
TEST(JobProcess, AJobCreatedWhileItsPageIsTakenOverIsLinkedToItsTask) {
    JobRoad road({"nuvra.video_generate"}, {{"NUVRA_DEV_TASK_CLAIM_LEASE_MS", "100"}});
    const auto generation_of = [&](std::string_view page) {
        const Json renewed =
            road.program.call("renew_task_claims", {{"pageId", page}, {"taskIds", {"task-v2"}}});
        return renewed["value"]["generations"].value("task-v2", std::int64_t{0});
    };
    const std::int64_t mine = generation_of("page-a");
    road.cloud.call(http::Method::Post, "/__control/replies",
                    {{"method", "POST"}, {"path", "/v1/videos"}, {"passThrough", true}, {"hold", "created"}});
    Json args = run_args("task-v2",
                         job_request("task-v2", "video_generate", {{"prompt", "保温杯开箱"}, {"duration", 5}},
                                     {{"route", "direct_video"}}));
    args["sourcePaths"] = Json::array();
    auto creating = std::async(
        std::launch::async, [&] { return road.program.call_under("run_video_job", "task-v2", mine, args); });
    ASSERT_TRUE(eventually([&] { return !requests_to(road.cloud, "/v1/videos").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NE(generation_of("page-b"), mine);
    road.cloud.call(http::Method::Post, "/__control/release", {{"hold", "created"}});

    const Json created = creating.get();
    ASSERT_EQ(created["ok"], true) << created.dump();
    const Json link = road.program.call("get_canvas_job_link", {{"localTaskId", "task-v2"}});
    EXPECT_EQ(link["value"]["jobId"], created["value"]["job_id"]) << link.dump();
}

TEST(JobProcess, AVideoReverseAnalysisIsStoredOnItsLink) {
    JobRoad road({"nuvra.video_reverse"});
    const Json asset = road.program.call("upload_canvas_asset",
                                         {{"path", road.file("clip.mp4", "mp4 bytes")}, {"assetType", "video"}});
    ASSERT_EQ(asset["ok"], true) << asset.dump();
    const Json request = job_request("task-r", "video_reverse", {{"asset_ids", {asset["value"]["assetId"]}}},
                                     {{"router_model", "m"}, {"source_video_name", "clip.mp4"}});
    const Json created = road.program.call("run_canvas_job", run_args("task-r", request));
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string job_id = created["value"]["job_id"];

    const Json waiting = road.program.call("get_recoverable_canvas_jobs");
    ASSERT_EQ(waiting["value"].size(), 1u) << waiting.dump();
    EXPECT_EQ(waiting["value"][0]["jobId"], job_id);

    ASSERT_EQ(road.poll("get_canvas_job", job_id, {"succeeded"})["value"]["status"], "succeeded");
    const Json results = road.program.call("get_canvas_job_results", {{"jobId", job_id}});
    ASSERT_EQ(results["ok"], true) << results.dump();
    for (const char* key : {"video_summary", "audio_transcript", "grok_prompt", "shot_breakdown"})
        EXPECT_TRUE(results["value"]["result"].contains(key)) << key;

    const Json link = road.program.call("get_canvas_job_link", {{"localTaskId", "task-r"}});
    EXPECT_EQ(link["value"]["status"], "succeeded");
    EXPECT_EQ(link["value"]["result"], results["value"]);
    EXPECT_EQ(road.program.call("get_recoverable_canvas_jobs")["value"], Json::array());
}

TEST(JobProcess, AnImageJobIsCancelledRetriedAndDownloaded) {
    JobRoad road({"nuvra.canvas_job"});
    const Json created =
        road.program.call("run_canvas_job", run_args("task-i", job_request("task-i", "main_image", {{"prompt", "主图"}})));
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string job_id = created["value"]["job_id"];

    const Json cancelled = road.program.call("cancel_canvas_job", {{"jobId", job_id}, {"idempotencyKey", "cancel-1"}});
    ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
    const Json retried = road.program.call("retry_canvas_job", {{"jobId", job_id}, {"idempotencyKey", "retry-1"}});
    ASSERT_EQ(retried["ok"], true) << retried.dump();
    EXPECT_EQ(retried["value"]["attempt"], 2);
    EXPECT_EQ(road.program.call("get_canvas_job_link", {{"localTaskId", "task-i"}})["value"]["attempt"], 2);

    ASSERT_EQ(road.poll("get_canvas_job", job_id, {"succeeded"})["value"]["status"], "succeeded");
    const Json saved = road.program.call("download_canvas_job_results", {{"localTaskId", "task-i"}, {"jobId", job_id}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    ASSERT_EQ(saved["value"].size(), 1u);
    EXPECT_EQ(read_bytes(saved["value"][0].get<std::string>()).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace nuvra
