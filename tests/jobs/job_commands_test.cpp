// The canvas and video job commands in-process: the real access gate on a temporary store, both
// connectors and the cloud client against the fake server, and the file roots of a data root.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>

#include "cloud/cloud_fixture.hpp"
#include "files/file_tools.hpp"
#include "jobs/commands.hpp"
#include "jobs/video_connector.hpp"
#include "store/canvas_job_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

using test::collect_rows;
using test::FakeReply;
using test::Rows;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kExpert = "designer";
constexpr std::string_view kJobs = "/api/v1/canvas/jobs";
constexpr std::string_view kVideos = "/v1/videos";
constexpr std::string_view kUpload = "/api/cloud/assets/upload";

// The test's credential store: the memory store, or a failure that throws, as a broken binding would.
class SwitchableCredentials final : public CredentialStore {
  public:
    explicit SwitchableCredentials(std::shared_ptr<MemoryCredentialStore> inner) : inner_(std::move(inner)) {}
    CredentialResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        if (throwing) throw std::runtime_error("keyring binding crashed");
        return inner_->get(service, account);
    }
    CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        return inner_->set(service, account, secret);
    }
    CredentialResult<bool> remove(std::string_view service, std::string_view account) override {
        return inner_->remove(service, account);
    }
    CredentialResult<bool> remove_if_holds(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        return inner_->remove_if_holds(service, account, secret);
    }
    std::atomic<bool> throwing{false};

  private:
    std::shared_ptr<MemoryCredentialStore> inner_;
};

struct Audit {
    std::string call_id, tool_id, status, error_code, input_json;
};

Json canvas_request(std::string intent = "main_image", std::string task = "task-1") {
    return {{"localTaskId", task},
            {"clientTaskId", task},
            {"intent", std::move(intent)},
            {"schemaVersion", "1.0"},
            {"capabilityVersion", "2026-06-01"},
            {"inputs", {{"asset_ids", {"a-1"}}}},
            {"options", {{"router_model", "m"}}},
            {"idempotencyKey", task + "-key"}};
}

Json video_request(Json inputs = {{"prompt", "保温杯"}}) {
    Json request = canvas_request("video_generate", "task-v");
    request["inputs"] = std::move(inputs);
    return request;
}

Json run_args(Json request, Json extra = Json::object()) {
    Json args{{"userId", "u1"}, {"expertId", kExpert}, {"taskId", "task-1"}, {"stepId", "step-1"},
              {"request", std::move(request)}};
    args.update(extra);
    return args;
}

class JobCommandTest : public test::CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in("tok-J");
        auto made = CloudClient::create(switchable, CloudEndpoint{server.origin(), test::FakeHttpsServer::ca_file()});
        ASSERT_TRUE(made);
        auto opened = TaskStore::open(root.path() / "nuvra.db");
        ASSERT_TRUE(opened) << opened.error().display();
        store = *opened;
        for (auto build : {&canvas_connector::canvas_tool_definition, &canvas_connector::video_reverse_tool_definition,
                           &video_connector::tool_definition}) {
            const ToolDefinition definition = build();
            ASSERT_TRUE(registry->register_tool(definition));
            ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, definition.id, "local-user", true));
        }
        auto files = FileToolService::create(root.path() / "config", workspaces);
        ASSERT_TRUE(files);
        auto canvas = CanvasConnector::with_base_and_scope(server.url("/api/v1/canvas"), root.path() / "temp",
                                                           workspaces, nullptr, test::FakeHttpsServer::ca_file());
        ASSERT_TRUE(canvas);
        auto video = VideoConnector::with_base(server.url("/api/v1"), workspaces, test::FakeHttpsServer::ca_file());
        ASSERT_TRUE(video);
        state.manage(*made);
        state.manage(store);
        state.manage(registry);
        state.manage(*files);
        state.manage(*canvas);
        state.manage(*video);
        register_canvas_job_commands(table);
        register_video_job_commands(table);
    }

    void TearDown() override { runtime.blocking_pool.shutdown(); }

    std::string call(const std::string& name, const Json& args = Json::object()) {
        const auto* entry = table.find(name);
        if (!entry) return "error: no command " + name;
        const ipc::CommandContext ctx{state, shell, runtime, entry->name};
        const ipc::Reply reply = entry->handler(ctx, args);
        return reply ? json_record::dump(*reply) : "error: " + reply.error();
    }

    std::vector<Audit> audits() {
        auto rows = store->read([](sqlite::Connection& c) -> StoreResult<Rows> {
            auto stmt = c.prepare("SELECT call_id, tool_id, status, IFNULL(error_code, ''), input_json "
                                  "FROM tool_calls ORDER BY created_at_ms, rowid");
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            auto collected = collect_rows(*stmt);
            if (!collected) return std::unexpected(TaskStoreError(collected.error()));
            return std::move(*collected);
        });
        EXPECT_TRUE(rows);
        std::vector<Audit> out;
        if (rows)
            for (const auto& row : *rows) out.push_back({row[0], row[1], row[2], row[3], row[4]});
        return out;
    }

    std::vector<test::ReceivedRequest> requests_to(std::string_view path) const {
        std::vector<test::ReceivedRequest> found;
        for (auto& request : server.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }

    void sign_out() {
        ASSERT_TRUE(credentials->remove(CloudClient::kCredentialService, CloudClient::kCredentialAccount));
    }

    stdfs::path picture(const std::string& name, const stdfs::path& dir) {
        stdfs::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary) << "picture " << name;
        return dir / name;
    }

    test::TempDir root;
    stdfs::path workspaces = root.path() / "workspaces";
    std::shared_ptr<SwitchableCredentials> switchable = std::make_shared<SwitchableCredentials>(credentials);
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{4, 4};
    ipc::CommandTable table;
};

TEST(CanvasToolErrorCodes, FollowTheVariantAndStatus) {
    using K = ToolErrorCode;
    const struct {
        CanvasConnectorError error;
        ToolErrorCode code;
    } cases[] = {
        {CanvasConnectorError::invalid_argument("x"), K::InvalidArgument},
        {CanvasConnectorError::auth_required(), K::AuthRequired},
        {CanvasConnectorError::insufficient_balance("x"), K::PermissionDenied},
        {CanvasConnectorError::capability_changed(Json::object()), K::InvalidArgument},
        {CanvasConnectorError::conflict("x"), K::Conflict},
        {CanvasConnectorError::not_ready(Json::object()), K::Conflict},
        {CanvasConnectorError::unavailable("x"), K::DependencyUnavailable},
        {CanvasConnectorError::api(403, "x"), K::PermissionDenied},
        {CanvasConnectorError::api(404, "x"), K::InternalError},
        {CanvasConnectorError::api(408, "x"), K::Timeout},
        {CanvasConnectorError::api(429, "x"), K::RateLimited},
        {CanvasConnectorError::api(500, "x"), K::DependencyUnavailable},
        {CanvasConnectorError::api(599, "x"), K::DependencyUnavailable},
        {CanvasConnectorError::api(600, "x"), K::InternalError},
        {CanvasConnectorError::protocol("x"), K::InternalError},
        {CanvasConnectorError::checksum("a", "b"), K::InternalError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canvas_connector::tool_error_code(c.error), c.code) << c.error.display();
}

TEST_F(JobCommandTest, TheIntentChoosesTheToolAndEachNeedsItsOwnGrant) {
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, "nuvra.video_reverse", "local-user", false));
    EXPECT_EQ(call("run_canvas_job", run_args(canvas_request("video_reverse"))),
              "error: tool nuvra.video_reverse is not authorized for expert designer");
    EXPECT_TRUE(server.requests().empty());

    // Only the exact intent is a reverse analysis: this one is held to the canvas tool's schema.
    const std::string refused = call("run_canvas_job", run_args(canvas_request("video_reverse ")));
    EXPECT_TRUE(refused.starts_with("error: tool input is invalid: ")) << refused;
    server.enqueue("POST", std::string(kJobs), FakeReply::json(200, {{"job_id", "cj-1"}, {"status", "queued"}}));
    EXPECT_EQ(call("run_canvas_job", run_args(canvas_request())), R"({"job_id":"cj-1","status":"queued"})");
    const auto rows = audits();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].tool_id, "nuvra.video_reverse");
    EXPECT_EQ(rows[0].status, "denied");
    EXPECT_EQ(rows[1].tool_id, "nuvra.canvas_job");
    EXPECT_EQ(rows[1].status, "rejected");
    EXPECT_EQ(rows[2].tool_id, "nuvra.canvas_job");
    EXPECT_EQ(rows[2].status, "completed");
    EXPECT_EQ(Json::parse(rows[2].input_json), canvas_request());
    ASSERT_EQ(requests_to(kJobs).size(), 1u);
    EXPECT_EQ(requests_to(kJobs).at(0).header("Idempotency-Key"), "task-1-key");
    EXPECT_EQ((*canvas_job_rows::canvas_job_link(*store, "task-1"))->job_id, "cj-1");

    // Call ids: prefix, milliseconds, process id and consecutive sequence numbers.
    const std::regex id("canvas-[0-9]+-([0-9]+)-([0-9]+)");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(rows[0].call_id, first, id)) << rows[0].call_id;
    ASSERT_TRUE(std::regex_match(rows[2].call_id, second, id)) << rows[2].call_id;
    EXPECT_EQ(first[1], std::to_string(::getpid()));
    EXPECT_EQ(std::stoull(second[2]), std::stoull(first[2]) + 2);
}

TEST_F(JobCommandTest, ConfirmModeWaitsForConfirmation) {
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, kExpert, "confirm"));
    EXPECT_EQ(call("run_canvas_job", run_args(canvas_request())), "error: execution mode requires confirmation");
    EXPECT_EQ(call("run_video_job", run_args(video_request(), {{"sourcePaths", Json::array()}, {"confirmed", nullptr}})),
              "error: execution mode requires confirmation");
    EXPECT_TRUE(server.requests().empty());
    for (const auto& row : audits()) EXPECT_EQ(row.status, "waiting_confirmation");

    server.enqueue("POST", std::string(kJobs), FakeReply::json(200, {{"job_id", "cj-1"}}));
    const std::string answer = call("run_canvas_job", run_args(canvas_request(), {{"confirmed", true}}));
    // The output misses `status`, so the contract refuses it; the job and its link remain.
    EXPECT_TRUE(answer.starts_with("error: tool output is invalid: ")) << answer;
    EXPECT_EQ(audits().back().status, "failed");
    EXPECT_EQ((*canvas_job_rows::canvas_job_link(*store, "task-1"))->job_id, "cj-1");
}

TEST_F(JobCommandTest, FailedRunsFinishTheirRowsWithTheirCodes) {
    const struct {
        const char* label;
        std::optional<FakeReply> reply;
        bool signed_out;
        const char* answer;
        const char* code;
    } cases[] = {
        {"404", FakeReply::json(404, {{"detail", {{"message", "no route"}}}}), false,
         "error: canvas API returned HTTP 404: no route", "INTERNAL_ERROR"},
        {"503", FakeReply::json(503, {{"message", "busy"}}), false, "error: canvas API returned HTTP 503: busy",
         "DEPENDENCY_UNAVAILABLE"},
        {"408", FakeReply::json(408, {{"message", "slow"}}), false, "error: canvas API returned HTTP 408: slow",
         "TIMEOUT"},
        {"429", FakeReply::json(429, {{"message", "later"}}), false, "error: canvas API returned HTTP 429: later",
         "RATE_LIMITED"},
        {"signed out", std::nullopt, true, "error: Nuvra云端登录状态已失效，请在电脑端重新登录后再发送。",
         "AUTH_REQUIRED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.reply) server.enqueue("POST", std::string(kJobs), *c.reply);
        if (c.signed_out) sign_out();
        EXPECT_EQ(call("run_canvas_job", run_args(canvas_request())), c.answer);
        EXPECT_EQ(audits().back().status, "failed");
        EXPECT_EQ(audits().back().error_code, c.code);
    }
    EXPECT_EQ(requests_to(kJobs).size(), 4u);
    // The other commands answer the cloud client's own text.
    for (const char* command : {"get_canvas_job", "get_canvas_job_results", "get_video_job"})
        EXPECT_EQ(call(command, {{"jobId", "j"}}), "error: not logged in to Nuvra Cloud") << command;
    EXPECT_EQ(call("download_video_result", {{"localTaskId", "t"}, {"jobId", "j"}}), "error: not logged in to Nuvra Cloud");
    EXPECT_EQ(call("run_video_job", run_args(video_request(), {{"sourcePaths", Json::array()}})),
              "error: Nuvra云端登录状态已失效，请在电脑端重新登录后再发送。");
    EXPECT_EQ(audits().back().error_code, "AUTH_REQUIRED");
    EXPECT_EQ(requests_to(kJobs).size(), 4u);
}

TEST_F(JobCommandTest, WorkThatEndsAbnormallyFailsTheRow) {
    switchable->throwing = true;
    const std::string answer = call("run_canvas_job", run_args(canvas_request()));
    EXPECT_TRUE(answer.starts_with("error: blocking task failed")) << answer;
    EXPECT_EQ(audits().back().status, "failed");
    EXPECT_EQ(audits().back().error_code, "INTERNAL_ERROR");
    EXPECT_TRUE(call("run_video_job", run_args(video_request(), {{"sourcePaths", Json::array()}})).starts_with("error: "));
    EXPECT_EQ(audits().back().status, "failed");
}

TEST_F(JobCommandTest, AClientTaskIdLinkedElsewhereFailsAfterTheCloudAccepted) {
    server.enqueue("POST", std::string(kJobs), FakeReply::json(200, {{"job_id", "cj-1"}, {"status", "queued"}}));
    ASSERT_EQ(call("run_canvas_job", run_args(canvas_request())), R"({"job_id":"cj-1","status":"queued"})");
    Json other = canvas_request("main_image", "task-2");
    other["clientTaskId"] = "task-1";
    server.enqueue("POST", std::string(kJobs), FakeReply::json(200, {{"job_id", "cj-2"}, {"status", "queued"}}));
    const std::string answer = call("run_canvas_job", run_args(other));
    EXPECT_TRUE(answer.starts_with("error: database error: ")) << answer;
    EXPECT_EQ(requests_to(kJobs).size(), 2u);
    EXPECT_EQ(audits().back().status, "failed");
    EXPECT_EQ(audits().back().error_code, "INTERNAL_ERROR");
    EXPECT_EQ(call("get_canvas_job_link", {{"localTaskId", "task-2"}}), "null");
}

TEST_F(JobCommandTest, LinksAndRecoverableJobs) {
    EXPECT_EQ(call("get_recoverable_canvas_jobs"), "[]");
    EXPECT_EQ(call("get_canvas_job_link", {{"localTaskId", "none"}}), "null");
    std::int64_t updated = 10;
    for (const char* status : {"succeeded", "completed", "failed", "cancelled", "cancelling", "retrying", "queued",
                               "pending", "running"}) {
        CanvasJobLink link;
        link.local_task_id = std::string("task-") + status;
        link.client_task_id = link.local_task_id;
        link.job_id = std::string("job-") + status;
        link.intent = "main_image";
        link.status = status;
        link.input = Json::object();
        link.created_at_ms = link.updated_at_ms = updated--;
        ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link));
    }
    std::vector<std::string> recoverable;
    for (const Json& link : Json::parse(call("get_recoverable_canvas_jobs"))) recoverable.push_back(link["status"]);
    EXPECT_EQ(recoverable, (std::vector<std::string>{"running", "pending", "queued", "retrying", "cancelling"}));
    const Json link = Json::parse(call("get_canvas_job_link", {{"localTaskId", "task-queued"}}));
    EXPECT_EQ(link["jobId"], "job-queued");
    EXPECT_EQ(link["result"], nullptr);
}

TEST_F(JobCommandTest, JobCallsCheckTheirKeyAndFindTheirLink) {
    EXPECT_EQ(call("cancel_canvas_job", {{"jobId", "j"}, {"idempotencyKey", ""}}),
              "error: invalid canvas request: idempotency key is required");
    EXPECT_TRUE(server.requests().empty());

    // The service has cancelled it, but no local link holds the job.
    server.enqueue("POST", std::string(kJobs) + "/j/cancel", FakeReply::json(200, {{"status", "cancelled"}}));
    EXPECT_EQ(call("cancel_canvas_job", {{"jobId", "j"}, {"idempotencyKey", " "}}), "error: canvas job not found: j");
    EXPECT_EQ(server.request_count(), 1u);
    server.enqueue("GET", std::string(kJobs) + "/j", FakeReply::json(200, {{"status", "running"}}));
    EXPECT_EQ(call("get_canvas_job", {{"jobId", "j"}}), "error: canvas job not found: j");
}

TEST_F(JobCommandTest, UploadsOnlyFromAuthorizedPlaces) {
    const stdfs::path outside = picture("clip.mp4", root.path() / "elsewhere");
    const std::string canonical = stdfs::canonical(outside).string();
    EXPECT_EQ(call("upload_canvas_asset", {{"path", outside.string()}, {"assetType", "video"}}),
              "error: path is outside authorized directories: " + canonical);
    EXPECT_TRUE(server.requests().empty());

    const stdfs::path inside = picture("clip.mp4", workspaces / "task-1");
    server.enqueue("POST", "/api/v1/canvas/uploads",
                   FakeReply::json(200, {{"asset_id", "cas-1"}, {"object_key", "k"}, {"filename", "clip.mp4"},
                                         {"mime_type", "video/mp4"}, {"size_bytes", 3}, {"sha256", "ab"}}));
    EXPECT_EQ(call("upload_canvas_asset", {{"path", inside.string()}, {"assetType", "video"}}),
              R"({"assetId":"cas-1","objectKey":"k","filename":"clip.mp4","mimeType":"video/mp4","sizeBytes":3,"sha256":"ab"})");
    EXPECT_EQ(server.requests().back().query, "asset_type=video");
}

// ---------------------------------------------------------------- video runs

class VideoRunTest : public JobCommandTest {
  protected:
    void SetUp() override {
        JobCommandTest::SetUp();
        server.set_handler("POST", std::string(kUpload), [this](const test::ReceivedRequest&) {
            return FakeReply::json(200, {{"asset", {{"asset_id", fmt::format("ref-{}", ++uploads)}}}});
        });
        server.set_default("POST", std::string(kVideos), FakeReply::json(200, {{"id", "v-1"}, {"status", "queued"}}));
    }

    std::vector<std::string> uploaded_names() const {
        std::vector<std::string> names;
        for (const auto& request : requests_to(kUpload)) names.push_back(request.part("file")->filename);
        return names;
    }

    std::atomic<int> uploads{0};
};

TEST_F(VideoRunTest, NineReferencesAreUploadedInOrderAndReplaceThePagesInput) {
    Json paths = Json::array();
    std::vector<std::string> names;
    for (int i = 1; i <= 9; ++i) {
        names.push_back(fmt::format("ref-{}.png", i));
        paths.push_back(picture(names.back(), workspaces / "composer-drafts").string());
    }
    const Json request = video_request({{"prompt", "保温杯"}, {"input", {{"media", "page"}, {"extra", 1}}}});
    EXPECT_EQ(call("run_video_job", run_args(request, {{"sourcePaths", paths}})),
              R"({"client_task_id":"task-v","job_id":"v-1","status":"queued"})");
    EXPECT_EQ(uploaded_names(), names);
    EXPECT_EQ(requests_to(kUpload).at(0).query, "asset_type=image&task_id=task-v");

    const Json body = Json::parse(requests_to(kVideos).at(0).body);
    Json media = Json::array();
    for (int i = 1; i <= 9; ++i) media.push_back({{"type", "reference_image"}, {"asset_id", fmt::format("ref-{}", i)}});
    EXPECT_EQ(body["input"], Json({{"media", media}}));
    // The gate saw and audited the page's request, without the references.
    const Audit row = audits().back();
    EXPECT_EQ(row.status, "completed");
    EXPECT_EQ(row.tool_id, "nuvra.video_generate");
    EXPECT_TRUE(row.call_id.starts_with("video-")) << row.call_id;
    EXPECT_EQ(Json::parse(row.input_json), request);
    EXPECT_EQ((*canvas_job_rows::canvas_job_link(*store, "task-v"))->intent, "video_generate");
}

TEST_F(VideoRunTest, WithoutReferencesTheInputsPassAsSent) {
    const Json inputs = {{"prompt", "保温杯"}, {"input", {{"media", Json::array()}, {"extra", 1}}}};
    ASSERT_FALSE(call("run_video_job", run_args(video_request(inputs), {{"sourcePaths", Json::array()}})).starts_with("error"));
    EXPECT_EQ(Json::parse(requests_to(kVideos).at(0).body)["input"], inputs["input"]);
    EXPECT_TRUE(requests_to(kUpload).empty());
}

TEST_F(VideoRunTest, TenReferencesAreRefusedBeforeAnyIsLookedAt) {
    Json paths = Json::array();
    for (int i = 0; i < 10; ++i) paths.push_back((root.path() / fmt::format("missing-{}.png", i)).string());
    EXPECT_EQ(call("run_video_job", run_args(video_request(), {{"sourcePaths", paths}})),
              "error: invalid canvas request: 最多允许 9 张视频参考图");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(audits().back().error_code, "INVALID_ARGUMENT");
}

TEST_F(VideoRunTest, TheFirstRefusedReferenceEndsTheRun) {
    const stdfs::path first = picture("first.png", workspaces / "task-v");
    const stdfs::path outside = picture("outside.png", root.path() / "elsewhere");
    const Json paths = {first.string(), outside.string(), (root.path() / "never.png").string()};
    EXPECT_EQ(call("run_video_job", run_args(video_request(), {{"sourcePaths", paths}})),
              "error: invalid canvas request: path is outside authorized directories: " +
                  stdfs::canonical(outside).string());
    EXPECT_EQ(uploaded_names(), std::vector<std::string>{"first.png"});
    EXPECT_TRUE(requests_to(kVideos).empty());
    EXPECT_EQ(audits().back().error_code, "INVALID_ARGUMENT");

    // An upload the service refuses, and a creation it refuses, are reported inside the canvas text.
    server.set_handler("POST", std::string(kUpload),
                       [](const test::ReceivedRequest&) { return FakeReply::json(500, {{"message", "disk full"}}); });
    EXPECT_EQ(call("run_video_job", run_args(video_request(), {{"sourcePaths", {first.string()}}})),
              "error: invalid canvas response: video reference upload failed: canvas API returned HTTP 500: disk full");
    EXPECT_EQ(audits().back().error_code, "INTERNAL_ERROR");
    EXPECT_EQ(call("run_video_job", run_args(video_request({{"prompt", " "}}), {{"sourcePaths", Json::array()}})),
              "error: invalid canvas response: video job creation failed: invalid canvas request: video prompt is required");
    EXPECT_EQ(audits().back().status, "failed");
}

}  // namespace
}  // namespace nuvra
