// The paid run of a design through the real program (headless host, in-memory credentials) against the
// local cloud stand-in: a run with its desktop copies and history, a failure while waiting for the images
// followed by a run that completes, and a restart after the program was killed during the paid request.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using test::HeadlessProgram;

const Json kLogin{{"email", "seller@example.com"},
                  {"password", "correct horse"},
                  {"name", nullptr},
                  {"agreementAccepted", true},
                  {"agreementVersion", "2026-08-v2"}};

const Json kRequest{{"skillId", "nuvra.visual.product_image"},
                    {"sourcePaths", Json::array()},
                    {"intent", "image_generate"},
                    {"prompt", "白色保温杯，简洁白底"},
                    {"count", 1},
                    {"size", "1024x1024"},
                    {"saveToDesktop", true}};

class DesignProcess : public ::testing::Test {
  protected:
    std::unique_ptr<HeadlessProgram> start() {
        auto program = std::make_unique<HeadlessProgram>(home.path(), cloud.origin());
        return program;
    }

    // Signs in and answers the user id; seeds the designer's grants.
    std::string sign_in(HeadlessProgram& program) {
        const Json registered = program.call("cloud_register", {{"request", kLogin}});
        EXPECT_EQ(registered["ok"], true) << registered.dump();
        return registered["value"]["user"]["id"].get<std::string>();
    }

    Json preview(HeadlessProgram& program) {
        const Json previewed = program.call("preview_ecommerce_design", {{"request", kRequest}});
        EXPECT_EQ(previewed["ok"], true) << previewed.dump();
        return previewed["value"];
    }

    Json run(HeadlessProgram& program, const std::string& user_id, const Json& preview) {
        return program.call("run_ecommerce_design", {{"userId", user_id},
                                                     {"conversationId", "conv-1"},
                                                     {"previewId", preview["previewId"]},
                                                     {"confirmed", true}});
    }

    // The image charges of the account, by task id.
    std::map<std::string, int> charges() {
        const Json reply = cloud.call(http::Method::Post, "/api/cloud/auth/login",
                                      {{"email", kLogin["email"]}, {"password", kLogin["password"]}});
        const Json usage = cloud.call(http::Method::Get, "/api/cloud/usage?limit=100", nullptr, reply["token"]);
        std::map<std::string, int> by_task;
        for (const Json& item : usage["items"])
            if (item.value("kind", "") == "image_generation") by_task[item.value("task_id", "")] += 1;
        return by_task;
    }

    test::TempDir home;
    test::LocalCloud cloud;
};

TEST_F(DesignProcess, APaidRunCopiesToTheDesktopAndReadsBack) {
    auto program = start();
    const std::string user_id = sign_in(*program);
    const Json previewed = preview(*program);
    const std::string task_id = previewed["taskId"];

    const Json ran = run(*program, user_id, previewed);
    ASSERT_EQ(ran["ok"], true) << ran.dump();
    const Json& report = ran["value"];
    EXPECT_EQ(report["status"], "completed");
    EXPECT_EQ(report["jobId"], "direct-image-batch:" + task_id);
    ASSERT_EQ(report["outputs"].size(), 1u);
    for (const Json& output : report["outputs"]) {
        ASSERT_TRUE(output["desktopPath"].is_string()) << output.dump();
        EXPECT_EQ(std::filesystem::path(output["desktopPath"].get<std::string>()).parent_path().filename(), "Desktop");
        EXPECT_EQ(fs::read_file(output["desktopPath"].get<std::string>()).value_or("a"), fs::read_file(output["path"].get<std::string>()).value_or("b"));
    }
    EXPECT_EQ(report["outputs"][0]["filename"], "图片生成-1.png");

    const Json status = program->call("get_ecommerce_design_task", {{"taskId", task_id}});
    EXPECT_EQ(status["value"]["status"], "completed");
    EXPECT_EQ(status["value"]["progress"], 100);
    const Json history = program->call("get_completed_ecommerce_design_history", {{"taskId", task_id}});
    ASSERT_EQ(history["ok"], true) << history.dump();
    EXPECT_EQ(history["value"]["outputs"], report["outputs"]);
    EXPECT_EQ(charges(), (std::map<std::string, int>{{task_id + ":image-batch", 1}}));

    // The preview is spent; the task is done.
    EXPECT_EQ(run(*program, user_id, previewed), Json({{"ok", false}, {"error", "design preview was not found"}}));
}

TEST_F(DesignProcess, AFailureWhileWaitingIsResumedByTheNextRun) {
    auto program = start();
    const std::string user_id = sign_in(*program);
    const Json previewed = preview(*program);
    const std::string task_id = previewed["taskId"];
    // The service is unavailable for the request and the client's own retry.
    cloud.call(http::Method::Post, "/__control/replies",
               {{"idempotencyKey", task_id + ":image-batch"}, {"status", 503}, {"times", 2},
                {"body", {{"error", {{"code", "UNAVAILABLE"}, {"message", "维护中"}}}}}});

    const Json failed = run(*program, user_id, previewed);
    ASSERT_EQ(failed["ok"], false) << failed.dump();
    Json status = program->call("get_ecommerce_design_task", {{"taskId", task_id}})["value"];
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["progress"], 32);
    EXPECT_EQ(status["currentStepId"], task_id + "-wait-job");

    const Json ran = run(*program, user_id, previewed);
    ASSERT_EQ(ran["ok"], true) << ran.dump();
    status = program->call("get_ecommerce_design_task", {{"taskId", task_id}})["value"];
    EXPECT_EQ(status["status"], "completed");
    EXPECT_EQ(charges(), (std::map<std::string, int>{{task_id + ":image-batch", 1}}));
}

TEST_F(DesignProcess, AKillDuringThePaidRequestIsRecoveredWithoutASecondCharge) {
    std::string task_id;
    {
        auto program = start();
        const std::string user_id = sign_in(*program);
        const Json previewed = preview(*program);
        task_id = previewed["taskId"];
        // The stand-in answers and charges at once, but holds the answer back.
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"idempotencyKey", task_id + ":image-batch"}, {"passThrough", true}, {"delayMs", 15000}});
        auto running = std::async(std::launch::async, [&] {
            try {
                return run(*program, user_id, previewed);
            } catch (const std::exception&) {
                return Json();  // the program died under the call
            }
        });
        // Signing in again here would replace the program's session: watch the stand-in's request log.
        auto asked = [&] {
            for (const Json& r : cloud.requests())
                if (r["path"] == "/v1/images/generations") return true;
            return false;
        };
        for (int i = 0; i < 600 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(asked());
        // The endpoint answers (and charges) right after the request is logged; the delivery waits 15 s.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        program->kill_now();
        running.wait();
    }

    auto program = start();
    // The session survives only in memory: sign in again, as the user would.
    const Json login = program->call("cloud_login", {{"request", kLogin}});
    ASSERT_EQ(login["ok"], true) << login.dump();
    Json status = program->call("get_ecommerce_design_task", {{"taskId", task_id}})["value"];
    EXPECT_EQ(status["status"], "queued");  // put back by start-up recovery

    const Json recovered = program->call("recover_ecommerce_design_task", {{"localTaskId", task_id}});
    ASSERT_EQ(recovered["ok"], true) << recovered.dump();
    EXPECT_EQ(recovered["value"]["status"], "completed");
    EXPECT_EQ(charges(), (std::map<std::string, int>{{task_id + ":image-batch", 1}}));
}

}  // namespace
}  // namespace nuvra
