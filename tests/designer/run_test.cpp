// The design run and its batch against the local cloud stand-in: the stages and progress of a fresh run,
// resumes from every stored progress after a failure or a restart, the run's own refusals, and recovery.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "designer_fixture.hpp"
#include "experts/designer/preview.hpp"
#include "experts/designer/recovery.hpp"
#include "experts/designer/report.hpp"
#include "experts/designer/run.hpp"
#include "files/file_tools.hpp"
#include "jobs/canvas_connector.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/task_plan.hpp"
#include "store/row_mapping.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"

namespace nuvra::ecommerce_designer {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

Json capabilities() {
    Json items = Json::array();
    for (const char* intent : {"image_generate", "main_image", "detail_images", "image_edit"})
        items.push_back({{"intent", intent}, {"capability_version", "v1"}, {"available", true}, {"points_from", 1}});
    return Json{{"capabilities", items}};
}

const std::vector<std::string> kSteps{"inspect-upload", "create-job", "wait-job", "download-results", "validate-report"};

class DesignRun : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = TaskStore::open(dir.path() / "tasks.sqlite3");
        ASSERT_TRUE(opened) << opened.error().display();
        store = *opened;
        auto made_files = FileToolService::create(dir.path() / "config", dir.path() / "workspaces");
        ASSERT_TRUE(made_files) << made_files.error().display();
        files = *made_files;
        auto made_canvas = CanvasConnector::with_base_and_scope(cloud.origin() + "/api/v1/canvas", dir.path() / "temp",
                                                                files->workspace_root(),
                                                                std::make_shared<SharedBillingScope>(), ::nuvra::test::LocalCloud::ca_file());
        ASSERT_TRUE(made_canvas) << made_canvas.error().display();
        canvas = *made_canvas;
        token = cloud.register_account("seller@example.com");
        auto credentials = std::make_shared<MemoryCredentialStore>();
        ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, token));
        client = cloud.client(credentials);
    }

    EcommerceDesignPreview preview(Json request) {
        auto read = json_record::from_value<EcommerceDesignInput>(request);
        EXPECT_TRUE(read) << read.error();
        auto made = service.preview_for_expert(*files, capabilities(), *read, "visual");
        EXPECT_TRUE(made) << made.error().display();
        return *made;
    }

    // A source picture inside the workspaces directory.
    std::string source(const std::string& name, double grey) {
        const stdfs::path path = files->workspace_root() / name;
        test::write_png(path, 40, 30, grey);
        return path.string();
    }

    DesignServices services(std::optional<stdfs::path> desktop = std::nullopt) {
        return DesignServices{*files, *client, *canvas, *store, token, std::move(desktop)};
    }

    // The progress values the task recorded, in order.
    std::vector<int> progress_log(const std::string& task_id) {
        std::vector<int> out;
        auto events = store->read([&](sqlite::Connection& c) {
            return row_mapping::all_rows<std::string>(
                c, "SELECT payload_json FROM task_events WHERE task_id = ?1 AND event_type = 'task_progress_updated' "
                   "ORDER BY sequence", task_id);
        });
        for (const auto& payload : events.value_or(std::vector<std::string>{}))
            out.push_back(Json::parse(payload).at("progress").get<int>());
        return out;
    }

    std::size_t requests_to(std::string_view path_part) {
        std::size_t n = 0;
        for (const Json& r : cloud.requests())
            if (r.at("path").get<std::string>().find(path_part) != std::string::npos) ++n;
        return n;
    }

    std::vector<TaskStatus> step_states(const std::string& task_id) {
        std::vector<TaskStatus> out;
        const auto plan = task_engine::task_plan(*store, task_id);
        for (const auto& step : plan->steps) out.push_back(step.status);
        return out;
    }

    ::nuvra::test::TempDir dir;
    ::nuvra::test::LocalCloud cloud;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<FileToolService> files;
    std::shared_ptr<CanvasConnector> canvas;
    std::shared_ptr<CloudClient> client;
    std::string token;
    EcommerceDesignerService service;
};

const Json kTwoImages{{"skillId", "nuvra.visual.product_image"}, {"intent", "image_generate"}, {"sourcePaths", Json::array()},
                      {"prompt", "白色保温杯"}, {"count", 1}, {"size", "1024x1024"}};

TEST_F(DesignRun, AFreshRunWalksEveryStage) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    stdfs::path desktop = dir.path() / "Desktop";
    auto report = run_design(service, made.preview_id, "  ", services(desktop));
    ASSERT_TRUE(report) << report.error().display();

    EXPECT_EQ(progress_log(made.task_id), (std::vector<int>{5, 20, 22, 25, 30, 32, 75, 75, 78, 90, 92, 99}));
    auto task = task_engine::task(*store, made.task_id);
    EXPECT_EQ(task->status, TaskStatus::Completed);
    EXPECT_EQ(task->progress, 100);
    EXPECT_EQ(step_states(made.task_id), std::vector<TaskStatus>(5, TaskStatus::Completed));
    EXPECT_EQ(report->outputs.size(), 1u);
    EXPECT_EQ(report->outputs[0].filename, "图片生成-1.png");
    EXPECT_FALSE(report->outputs[0].desktop_path);  // the request did not ask for copies
    EXPECT_EQ(requests_to("/v1/images/generations"), 1u);

    const Json checkpoint = Json::parse(*task->checkpoint_json);
    EXPECT_EQ(checkpoint["executionBackend"], "direct_image_2_batch");
    EXPECT_EQ(checkpoint["totalOutputs"], 1);
    EXPECT_EQ(checkpoint["referenceAssetIds"], Json::array());
    EXPECT_TRUE(checkpoint["localizedEditRegion"].is_null());

    // The report file holds the file form, keys sorted; the spent preview is gone.
    const std::string file = fs::read_file(report->report_path).value_or("");
    EXPECT_TRUE(file.starts_with("{\n  \"acceptancePassed\": true,")) << file.substr(0, 80);
    EXPECT_EQ(file.find("skillId"), std::string::npos);
    EXPECT_EQ(run_design(service, made.preview_id, "c", services()).error().display(), "design preview was not found");
}

// A completed design's pictures reach its conversation in the write that completes it: once, whether the
// run or a recovery completes it, with nothing of a failed attempt; a conversation that is gone takes no
// message and the design completes all the same; a delivery that cannot be stored keeps the task from
// completing.
TEST_F(DesignRun, ACompletedDesignIsDeliveredIntoItsConversationOnceWithItsEnd) {
    ASSERT_TRUE(expert_rows::upsert_expert(*store, {"visual", "美工", "visual", "", "", "ready", "active"}));
    ASSERT_TRUE(conversation_store::create_conversation(*store, {"c-design", "visual", "t", 0, 0, false}));
    std::vector<MessageRecord> told;
    auto telling = [&](std::optional<stdfs::path> desktop = std::nullopt) {
        DesignServices with = services(std::move(desktop));
        with.delivered = [&](const MessageRecord& message) { told.push_back(message); };
        return with;
    };
    auto deliveries = [&](const std::string& task_id) {
        auto page = conversation_store::list_messages(*store, "c-design", std::nullopt, 100);
        std::vector<MessageRecord> found;
        for (const MessageRecord& message : page->items)
            if (message.task_id == task_id) found.push_back(message);
        return found;
    };

    // A run with desktop copies.
    Json copies = kTwoImages;
    copies["saveToDesktop"] = true;
    const EcommerceDesignPreview made = preview(copies);
    auto report = run_design(service, made.preview_id, "c-design", telling(dir.path() / "Desktop"));
    ASSERT_TRUE(report) << report.error().display();
    const auto& output = report->outputs.at(0);
    auto stored = deliveries(made.task_id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, "design-delivery-" + made.task_id);
    EXPECT_EQ(std::tuple(stored[0].role, stored[0].kind, stored[0].status), std::tuple("assistant", "tool_result", "sent"));
    EXPECT_EQ(stored[0].content, "图片已生成并保存，共 1 张。\n桌面副本已校验：\n" + *output.desktop_path);
    ASSERT_EQ(stored[0].attachments.size(), 1u);
    const AttachmentRecord& picture = stored[0].attachments[0];
    EXPECT_EQ(std::tuple(picture.kind, picture.name, picture.local_path, picture.sha256, picture.width, picture.height),
              std::tuple("image", output.filename, std::optional(output.path), std::optional(output.sha256),
                         std::optional(output.width), std::optional(output.height)));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].id, stored[0].id);

    // A run that fails delivers nothing; the recovery that completes it delivers once.
    Json again = kTwoImages;
    again["prompt"] = "第二套";
    const EcommerceDesignPreview failing = preview(again);
    cloud.call(http::Method::Post, "/__control/replies",
               {{"idempotencyKey", failing.task_id + ":image-batch"}, {"status", 503}, {"times", 2},
                {"body", {{"error", {{"code", "UNAVAILABLE"}, {"message", "维护中"}}}}}});
    ASSERT_FALSE(run_design(service, failing.preview_id, "c-design", telling()));
    EXPECT_TRUE(deliveries(failing.task_id).empty());
    ASSERT_TRUE(recover_task(service, failing.task_id, telling()));
    EXPECT_EQ(deliveries(failing.task_id).size(), 1u);
    EXPECT_EQ(told.size(), 2u);

    // No such conversation: completed, nothing delivered, nothing told.
    Json elsewhere = kTwoImages;
    elsewhere["prompt"] = "无对话";
    const EcommerceDesignPreview lost = preview(elsewhere);
    ASSERT_TRUE(run_design(service, lost.preview_id, "  ", telling()));
    EXPECT_EQ(task_engine::task(*store, lost.task_id)->status, TaskStatus::Completed);
    EXPECT_EQ(told.size(), 2u);

    // The delivery cannot be stored (its id is taken): the task does not complete either.
    Json blocked = kTwoImages;
    blocked["prompt"] = "被占用";
    const EcommerceDesignPreview held = preview(blocked);
    ASSERT_TRUE(conversation_store::append_message(
        *store, {"design-delivery-" + held.task_id, "c-design", "assistant", "text", "占位", "sent", std::nullopt, 1, {}}));
    ASSERT_FALSE(run_design(service, held.preview_id, "c-design", telling()));
    EXPECT_NE(task_engine::task(*store, held.task_id)->status, TaskStatus::Completed);
    EXPECT_TRUE(deliveries(held.task_id).empty());
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(DesignRun, ConversationAndTaskShape) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    NewTask task = create_design_task(made, "   ");
    EXPECT_EQ(task.conversation_id, "visual-" + made.task_id);
    EXPECT_EQ(create_design_task(made, " c ").conversation_id, " c ");
    EXPECT_EQ(task.title, "图片生成：白色保温杯");
    ASSERT_EQ(task.steps.size(), 5u);
    for (std::size_t i = 0; i < kSteps.size(); ++i) EXPECT_EQ(task.steps[i].id, made.task_id + "-" + kSteps[i]);
    EXPECT_EQ(std::tuple(task.timeout_ms, task.max_attempts, task.retry_backoff_ms), std::tuple(2'100'000, 2u, 5000));
}

TEST_F(DesignRun, ResumesFromEveryStoredProgress) {
    // The moves of a run without sources, in order: (step index or -1 for a checkpoint, target, progress).
    struct Move {
        int step;
        TaskStatus to;
        int progress;
    };
    const std::vector<Move> moves{{0, TaskStatus::Running, 5},   {0, TaskStatus::Completed, 20}, {-1, TaskStatus::Running, 22},
                                  {1, TaskStatus::Running, 25},  {1, TaskStatus::Completed, 30}, {2, TaskStatus::Running, 32},
                                  {-2, TaskStatus::Running, 75}, {2, TaskStatus::Completed, 75}, {3, TaskStatus::Running, 78},
                                  {3, TaskStatus::Completed, 90}, {4, TaskStatus::Running, 92}, {4, TaskStatus::Completed, 99}};
    int round = 0;
    for (bool restart : {false, true}) {
        for (std::size_t stop = 1; stop <= moves.size(); ++stop) {
            SCOPED_TRACE((restart ? "restart after move " : "failure after move ") + std::to_string(stop));
            Json request = kTwoImages;
            request["prompt"] = "第 " + std::to_string(++round) + " 个设计";
            const EcommerceDesignPreview made = preview(request);
            ASSERT_TRUE(task_engine::create_task(*store, create_design_task(made, "c")));
            ASSERT_TRUE(task_engine::start_interactive_task(*store, made.task_id, "{}"));
            for (std::size_t i = 0; i < stop; ++i) {
                const Move& m = moves[i];
                if (m.step >= 0) {
                    ASSERT_TRUE(task_engine::transition_step(*store, made.task_id, made.task_id + "-" + kSteps[m.step], m.to, "{}"));
                    ASSERT_TRUE(task_engine::update_task_progress(*store, made.task_id, m.progress, std::nullopt));
                } else {
                    Json checkpoint{{"descriptionPreview", json_record::to_value(made)},
                                    {"referenceAssetIds", Json::array()},
                                    {"localizedEditRegion", nullptr}};
                    ASSERT_TRUE(task_engine::update_task_progress(*store, made.task_id, m.progress, checkpoint));
                }
            }
            if (restart) {
                ASSERT_TRUE(task_engine::recover_interrupted_tasks(*store));
            } else {
                // As the run records a failure: the current step fails unless it had finished.
                auto task = task_engine::task(*store, made.task_id);
                (void)task_engine::transition_step(*store, made.task_id, *task->current_step_id, TaskStatus::Failed, "{}");
                ASSERT_TRUE(task_engine::transition_task(*store, made.task_id, TaskStatus::Failed, "{}"));
            }
            const int stored = moves[stop - 1].progress;

            auto report = run_design(service, made.preview_id, "c", services());
            ASSERT_TRUE(report) << report.error().display();
            EXPECT_EQ(task_engine::task(*store, made.task_id)->status, TaskStatus::Completed);
            EXPECT_EQ(step_states(made.task_id), std::vector<TaskStatus>(5, TaskStatus::Completed));
            const std::vector<int> log = progress_log(made.task_id);
            EXPECT_TRUE(std::is_sorted(log.begin(), log.end())) << ::testing::PrintToString(log);
            EXPECT_GE(log.back(), stored);
        }
    }
}

TEST_F(DesignRun, AFailedRunRecordsWhetherItMaySucceedLater) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    cloud.call(http::Method::Post, "/__control/replies",
               {{"idempotencyKey", made.task_id + ":image-batch"}, {"status", 503}, {"times", 2},
                {"body", {{"error", {{"code", "UNAVAILABLE"}, {"message", "维护中"}}}}}});
    auto failed = run_design(service, made.preview_id, "c", services());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_retryable(failed.error()));
    auto task = task_engine::task(*store, made.task_id);
    EXPECT_EQ(task->status, TaskStatus::Failed);
    EXPECT_EQ(task->progress, 32);
    EXPECT_EQ(task->current_step_id, made.task_id + "-wait-job");

    // The second attempt completes.
    auto second = run_design(service, made.preview_id, "c", services());
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(requests_to("/v1/images/generations"), 3u);  // 503, its retry, and the second run

    // A design that failed twice has no attempt left: a third run is refused and the task stays failed.
    Json request = kTwoImages;
    request["prompt"] = "第三次";
    const EcommerceDesignPreview other = preview(request);
    cloud.call(http::Method::Post, "/__control/replies",
               {{"idempotencyKey", other.task_id + ":image-batch"}, {"status", 400}, {"times", 2},
                {"body", {{"error", {{"code", "BAD"}, {"message", "不合规"}}}}}});
    ASSERT_FALSE(run_design(service, other.preview_id, "c", services()));
    auto refused = run_design(service, other.preview_id, "c", services());
    ASSERT_FALSE(refused);
    EXPECT_FALSE(is_retryable(refused.error()));
    auto third = run_design(service, other.preview_id, "c", services());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().display(), "invalid task: interactive task has no remaining attempts");
    EXPECT_EQ(task_engine::task(*store, other.task_id)->status, TaskStatus::Failed);
}

// The service answers with another number of images than asked for: nothing is downloaded and the run fails.
TEST_F(DesignRun, AReplyWithTheWrongNumberOfImagesFails) {
    auto urls = [](int count) {
        Json data = Json::array();
        for (int i = 1; i <= count; ++i) data.push_back({{"url", "/v1/images/files/extra-" + std::to_string(i) + ".png"}});
        return Json{{"data", data}};
    };
    Json multi_edit{{"intent", "image_edit"}, {"editScope", "whole_image"},
                    {"sourcePaths", {source("front.png", 60), source("side.png", 160)}},
                    {"sourceImageKeys", {"front", "side"}}, {"prompt", "背景换成纯白"}, {"count", 2},
                    {"shotPlan",
                     {{{"role", "front"}, {"title", "正面"}, {"prompt", "正面白底"}, {"acceptanceCriteria", "背景纯白"}},
                      {{"role", "side"}, {"title", "侧面"}, {"prompt", "侧面白底"}, {"acceptanceCriteria", "背景纯白"}}}}};
    const struct {
        Json request;
        std::string key_suffix;
        int returned;
        std::string error;
    } cases[] = {
        {kTwoImages, ":image-batch", 2, "invalid design image: 批量图片接口返回 2 张，预期 1 张"},
        {kTwoImages, ":image-batch", 0, "invalid design image: 批量图片接口返回 0 张，预期 1 张"},
        {multi_edit, ":image-edit-1", 2, "invalid design image: 第 1 张返工未返回唯一结果"},
    };
    int round = 0;
    for (const auto& c : cases) {
        Json request = c.request;
        request["prompt"] = request["prompt"].get<std::string>() + " " + std::to_string(++round);
        SCOPED_TRACE(request.dump());
        const EcommerceDesignPreview made = preview(request);
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"idempotencyKey", made.task_id + c.key_suffix}, {"body", urls(c.returned)}});
        auto failed = run_design(service, made.preview_id, "c", services());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.error);
        EXPECT_EQ(task_engine::task(*store, made.task_id)->status, TaskStatus::Failed);
    }
    EXPECT_EQ(requests_to("/v1/images/files/"), 0u);
}

TEST_F(DesignRun, RunRefusals) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    // A task of the same id that another component made is never adopted.
    NewTask foreign = create_design_task(made, "c");
    foreign.expert_id = "legal";
    ASSERT_TRUE(task_engine::create_task(*store, foreign));
    EXPECT_EQ(run_design(service, made.preview_id, "c", services()).error().display(),
              "invalid design request: persisted preview belongs to another task");
    EXPECT_EQ(task_engine::task(*store, made.task_id)->status, TaskStatus::Queued);

    // One batch per task at a time.
    auto held = RunningPreviewGuard::acquire(service.running, made.task_id);
    ASSERT_TRUE(held);
    EXPECT_EQ(run_design(service, made.preview_id, "c", services()).error().display(), "design preview is already running");
    EXPECT_EQ(recover_task(service, made.task_id, services()).error().display(), "design preview is already running");
}

TEST_F(DesignRun, ExpiryIsCheckedToTheMillisecond) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    (void)service.previews.with_lock([&](EcommerceDesignerService::PreviewMap& previews) {
        previews.at(made.preview_id).preview.expires_at_ms = clock::now_ms() - 1;
    });
    EXPECT_EQ(run_design(service, made.preview_id, "c", services()).error().display(), "design preview has expired");
    EXPECT_FALSE(task_engine::task(*store, made.task_id));
}

TEST_F(DesignRun, AuditCodeAndRetryRule) {
    using Code = ToolErrorCode;
    const struct {
        EcommerceDesignerError error;
        Code code;
        bool retryable;
    } cases[] = {
        {EcommerceDesignerError::invalid_argument("x"), Code::InvalidArgument, false},
        {EcommerceDesignerError::preview_not_found(), Code::InvalidArgument, false},
        {EcommerceDesignerError::preview_expired(), Code::InvalidArgument, false},
        {EcommerceDesignerError::source_changed("a.png"), Code::InvalidArgument, false},
        {EcommerceDesignerError::capability_unavailable("x"), Code::InvalidArgument, false},
        {EcommerceDesignerError::cloud(CloudClientError::not_logged_in()), Code::AuthRequired, false},
        {EcommerceDesignerError::cloud(CloudClientError::auth_expired()), Code::AuthRequired, false},
        {EcommerceDesignerError::cloud(CloudClientError::session_replaced()), Code::AuthRequired, false},
        {EcommerceDesignerError::cloud(CloudClientError::offline("x")), Code::NetworkError, true},
        {EcommerceDesignerError::cloud(CloudClientError::api(403, "x")), Code::PermissionDenied, false},
        {EcommerceDesignerError::cloud(CloudClientError::api(429, "x")), Code::RateLimited, true},
        {EcommerceDesignerError::cloud(CloudClientError::api(503, "x")), Code::InternalError, true},
        {EcommerceDesignerError::cloud(CloudClientError::api(400, "x")), Code::InternalError, false},
        {EcommerceDesignerError::canvas(CanvasConnectorError::auth_required()), Code::AuthRequired, false},
        {EcommerceDesignerError::canvas(CanvasConnectorError::unavailable("x")), Code::DependencyUnavailable, true},
        {EcommerceDesignerError::canvas(CanvasConnectorError::api(403, "x")), Code::PermissionDenied, false},
        {EcommerceDesignerError::canvas(CanvasConnectorError::api(429, "x")), Code::RateLimited, true},
        {EcommerceDesignerError::canvas(CanvasConnectorError::api(0, "x")), Code::InternalError, true},
        {EcommerceDesignerError::canvas(CanvasConnectorError::protocol("x")), Code::InternalError, false},
        {EcommerceDesignerError::cancelled(), Code::Cancelled, false},
        {EcommerceDesignerError::preview_already_running(), Code::InternalError, false},
        {EcommerceDesignerError::io_text("x"), Code::InternalError, false},
        {EcommerceDesignerError::image("x"), Code::InternalError, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool_error_code(c.error), c.code) << c.error.debug();
        EXPECT_EQ(is_retryable(c.error), c.retryable) << c.error.debug();
    }
}

TEST_F(DesignRun, StatusAndCancel) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    ASSERT_TRUE(task_engine::create_task(*store, create_design_task(made, "c")));
    auto status = task_status(*task_engine::task(*store, made.task_id));
    EXPECT_EQ(json_record::to_text(status),
              R"({"taskId":")" + made.task_id + R"(","status":"queued","progress":0,"currentStepId":null,"checkpoint":null})");

    ASSERT_TRUE(cancel_design_task(*store, made.task_id));
    EXPECT_EQ(task_engine::task(*store, made.task_id)->status, TaskStatus::Cancelled);
    ASSERT_TRUE(cancel_design_task(*store, made.task_id));  // finished: left as it is
    EXPECT_EQ(cancel_design_task(*store, "nobody").error().display(), "task not found: nobody");

    // Another component's task is not a design task.
    ASSERT_TRUE(task_engine::create_task(*store, NewTask{.id = "legal-1", .conversation_id = "c", .expert_id = "legal",
                                                         .title = "t", .steps = {{"legal-1-s", "s"}}, .timeout_ms = 1000}));
    EXPECT_EQ(cancel_design_task(*store, "legal-1").error().display(), "task not found: legal-1");
    EXPECT_EQ(task_engine::task(*store, "legal-1")->status, TaskStatus::Queued);
}

// A design cancelled while its paid request is out stops when the answer comes: none of its pictures is
// fetched or kept, and the task stays cancelled.
TEST_F(DesignRun, ACancelWhileThePaidRequestIsOutKeepsNoPicture) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    cloud.call(http::Method::Post, "/__control/replies",
               {{"method", "POST"}, {"path", "/v1/images/generations"}, {"passThrough", true}, {"hold", "paid"}});
    auto running = std::async(std::launch::async, [&] { return run_design(service, made.preview_id, "c", services()); });
    for (int i = 0; i < 1200 && requests_to("/v1/images/generations") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(requests_to("/v1/images/generations"), 1u);
    ASSERT_TRUE(cancel_design_task(*store, made.task_id));
    cloud.call(http::Method::Post, "/__control/release", {{"hold", "paid"}});

    auto ran = running.get();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().display(), "design task was cancelled");
    EXPECT_EQ(task_engine::task(*store, made.task_id)->status, TaskStatus::Cancelled);
    EXPECT_EQ(requests_to("/v1/images/files/"), 0u);
    const stdfs::path output = task_directory(files->workspace_root(), made.task_id) / "output";
    EXPECT_TRUE(!stdfs::exists(output) || stdfs::is_empty(output));
}

TEST_F(DesignRun, RecoveryDecisions) {
    const EcommerceDesignPreview made = preview(kTwoImages);
    ASSERT_TRUE(task_engine::create_task(*store, create_design_task(made, "c")));
    auto recovered = [&] {
        auto got = recover_task(service, made.task_id, services());
        return got ? std::string("<completed>") : got.error().display();
    };
    EXPECT_EQ(recover_task(service, "nobody", services()).error().display(), "task not found: nobody");
    EXPECT_EQ(recovered(), "invalid design request: design task has no recoverable execution checkpoint");

    ASSERT_TRUE(task_engine::start_interactive_task(*store, made.task_id, "{}"));
    auto checkpoint_with = [&](Json checkpoint) {
        EXPECT_TRUE(task_engine::update_task_progress(*store, made.task_id, 22, checkpoint));
    };
    checkpoint_with(Json::array());
    EXPECT_EQ(recovered(), "invalid design request: design task checkpoint is not a current direct image task");
    checkpoint_with({{"referenceAssetIds", Json::array()}});
    EXPECT_EQ(recovered(), "invalid design request: design task checkpoint is not a current direct image task");
    EcommerceDesignPreview other = made;
    other.task_id = "legal-1";
    checkpoint_with({{"descriptionPreview", json_record::to_value(other)}});
    EXPECT_EQ(recovered(), "invalid design request: design task checkpoint is not a current direct image task");
    EcommerceDesignPreview retired = made;
    retired.input.skill_id = "nuvra.visual.ppt";
    checkpoint_with({{"descriptionPreview", json_record::to_value(retired)}});
    EXPECT_EQ(recovered(), "invalid design request: old Canvas/PPT ecommerce executor is retired");

    checkpoint_with({{"descriptionPreview", json_record::to_value(made)}, {"referenceAssetIds", Json::array()},
                     {"localizedEditRegion", nullptr}});
    EXPECT_EQ(recovered(), "<completed>");
    EXPECT_EQ(task_engine::task(*store, made.task_id)->status, TaskStatus::Completed);
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
