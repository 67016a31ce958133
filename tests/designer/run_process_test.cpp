// The paid run of a design through the real program (headless host, in-memory credentials) against the
// local cloud stand-in: a run with its desktop copies and history, a failure while waiting for the images
// followed by a run that completes, restarts after the program was killed during the paid request (once
// during the run and once more during the recovery that followed), a localized edit of a marked source
// picture, and a multi-image edit with one paid request per source.

#include <gtest/gtest.h>

#include <strings.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "designer/designer_fixture.hpp"
#include "experts/designer/image_codec.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using test::HeadlessProgram;
namespace pictures = ecommerce_designer::test;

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

    Json preview(HeadlessProgram& program, const Json& request = kRequest) {
        const Json previewed = program.call("preview_ecommerce_design", {{"request", request}});
        EXPECT_EQ(previewed["ok"], true) << previewed.dump();
        return previewed["value"];
    }

    // A folder the user authorized for the source pictures, canonical.
    std::filesystem::path shop(HeadlessProgram& program) {
        const auto folder = home.path() / "shop";
        std::filesystem::create_directories(folder);
        EXPECT_EQ(program.call("authorize_file_root", {{"path", folder.string()}})["ok"], true);
        return std::filesystem::canonical(folder);
    }

    // The stand-in's log of the requests to `path`, in order.
    std::vector<Json> requests_to(const std::string& path) {
        std::vector<Json> found;
        for (const Json& r : cloud.requests())
            if (r["path"] == path) found.push_back(r);
        return found;
    }

    // The stand-in's record of an uploaded file part holding the bytes of `path`.
    static Json uploaded(const std::string& filename, const std::string& type, const std::filesystem::path& path) {
        const std::string bytes = fs::read_file(path).value_or("");
        return {{"name", "file"}, {"filename", filename}, {"contentType", type}, {"size", bytes.size()},
                {"sha256", crypto::sha256_hex(bytes)}};
    }

    static std::string header(const Json& request, std::string_view name) {
        for (const Json& pair : request["headers"])
            if (strcasecmp(pair[0].get<std::string>().c_str(), std::string(name).c_str()) == 0) return pair[1];
        return {};
    }

    Json run(HeadlessProgram& program, const std::string& user_id, const Json& preview) {
        return program.call("run_ecommerce_design", {{"userId", user_id},
                                                     {"conversationId", "conv-1"},
                                                     {"previewId", preview["previewId"]},
                                                     {"confirmed", true}});
    }

    // The session survives only in memory: a restarted program signs in again, as the user would.
    void sign_in_again(HeadlessProgram& program) {
        const Json login = program.call("cloud_login", {{"request", kLogin}});
        ASSERT_EQ(login["ok"], true) << login.dump();
    }

    std::vector<Json> image_requests() {
        std::vector<Json> found;
        for (const Json& r : cloud.requests())
            if (r["path"] == "/v1/images/generations") found.push_back(r);
        return found;
    }

    // Makes `call` in the background and kills the program once the stand-in has answered (and charged)
    // the `nth` image request of the test while it still holds that answer back.
    void kill_during_image_request(HeadlessProgram& program, const std::function<Json()>& call, std::size_t nth) {
        auto running = std::async(std::launch::async, [&] {
            try {
                return call();
            } catch (const std::exception&) {
                return Json();  // the program died under the call
            }
        });
        // Signing in again here would replace the program's session: watch the stand-in's request log.
        for (int i = 0; i < 600 && image_requests().size() < nth; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(image_requests().size(), nth);
        // The endpoint answers (and charges) right after the request is logged; the delivery waits 15 s.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        program.kill_now();
        running.wait();
    }

    // A paid run killed during its image request, whose answer the stand-in holds back for this many
    // requests under the design's key; answers the design task's id.
    std::string run_and_kill_during_the_paid_request(int held_back) {
        auto program = start();
        const std::string user_id = sign_in(*program);
        const Json previewed = preview(*program);
        const std::string task_id = previewed["taskId"];
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"idempotencyKey", task_id + ":image-batch"},
                    {"passThrough", true},
                    {"delayMs", 15000},
                    {"times", held_back}});
        kill_during_image_request(*program, [&] { return run(*program, user_id, previewed); }, 1);
        return task_id;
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
    const std::string task_id = run_and_kill_during_the_paid_request(1);

    auto program = start();
    sign_in_again(*program);
    Json status = program->call("get_ecommerce_design_task", {{"taskId", task_id}})["value"];
    EXPECT_EQ(status["status"], "queued");  // put back by start-up recovery

    const Json recovered = program->call("recover_ecommerce_design_task", {{"localTaskId", task_id}});
    ASSERT_EQ(recovered["ok"], true) << recovered.dump();
    EXPECT_EQ(recovered["value"]["status"], "completed");
    EXPECT_EQ(charges(), (std::map<std::string, int>{{task_id + ":image-batch", 1}}));
}

TEST_F(DesignProcess, AKillDuringTheRecoveryIsRecoveredAgainWithoutASecondCharge) {
    const std::string task_id = run_and_kill_during_the_paid_request(2);
    {
        auto program = start();
        sign_in_again(*program);
        kill_during_image_request(
            *program, [&] { return program->call("recover_ecommerce_design_task", {{"localTaskId", task_id}}); }, 2);
    }

    // Neither cut-off attempt counts as a failed one: the design can still be finished.
    auto program = start();
    sign_in_again(*program);
    EXPECT_EQ(program->call("get_ecommerce_design_task", {{"taskId", task_id}})["value"]["status"], "queued");
    const Json recovered = program->call("recover_ecommerce_design_task", {{"localTaskId", task_id}});
    ASSERT_EQ(recovered["ok"], true) << recovered.dump();
    EXPECT_EQ(recovered["value"]["status"], "completed");
    ASSERT_EQ(recovered["value"]["outputs"].size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(recovered["value"]["outputs"][0]["path"].get<std::string>()));

    // Every request of the design went out under the one key, so the service charged it once.
    std::vector<std::string> keys;
    for (const Json& r : image_requests())
        for (const Json& header : r["headers"])
            if (text::ascii_lower(header[0].get<std::string>()) == "idempotency-key") keys.push_back(header[1]);
    EXPECT_EQ(keys, std::vector<std::string>(3, task_id + ":image-batch"));
    EXPECT_EQ(charges(), (std::map<std::string, int>{{task_id + ":image-batch", 1}}));
}

// A page runs the design under its claim on the design task; while the paid request is out, the page
// is gone (its lease lapsed) and another page takes the task over. The run is the program's: it ends
// as it ran, completed with its picture or failed with its record, never left running; the page that
// lost the task gets no write of its own through any more.
TEST_F(DesignProcess, ARunWhosePageIsTakenOverEndsAsItRan) {
    struct Case {
        std::string name;
        Json reply;  // the paid request's answer, held until the take-over
        std::string status;
    };
    const std::vector<Case> cases{
        {"completed", {{"passThrough", true}}, "completed"},
        {"failed",
         {{"status", 400}, {"body", {{"error", {{"code", "BAD_PROMPT"}, {"message", "提示词不合规"}}}}}},
         "failed"},
    };
    // These pages follow no event stream: a claim lapses 100 ms after its page's last renewal.
    HeadlessProgram program(home.path(), cloud.origin(), {{"NUVRA_DEV_TASK_CLAIM_LEASE_MS", "100"}});
    const std::string user_id = sign_in(program);
    ASSERT_EQ(program.call("save_conversation",
                           {{"conversation", {"conv-1", "visual", "海报", 0, 0, false}}})["ok"],
              true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json previewed = preview(program);
        const std::string task_id = previewed["taskId"];
        const auto generation_of = [&](std::string_view page) {
            const Json renewed =
                program.call("renew_task_claims", {{"pageId", page}, {"taskIds", {task_id}}});
            return renewed["value"]["generations"].value(task_id, std::int64_t{0});
        };
        const std::int64_t mine = generation_of("page-a");
        Json reply = c.reply;
        reply.update({{"idempotencyKey", task_id + ":image-batch"}, {"hold", "taken-over-" + c.name}});
        cloud.call(http::Method::Post, "/__control/replies", reply);
        const std::size_t asked = image_requests().size();
        auto running = std::async(std::launch::async, [&] {
            return program.call_under("run_ecommerce_design", task_id, mine,
                                      {{"userId", user_id},
                                       {"conversationId", "conv-1"},
                                       {"previewId", previewed["previewId"]},
                                       {"confirmed", true}});
        });
        for (int i = 0; i < 600 && image_requests().size() == asked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(image_requests().size(), asked + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::int64_t theirs = generation_of("page-b");
        ASSERT_NE(theirs, 0);
        ASSERT_NE(theirs, mine);
        cloud.call(http::Method::Post, "/__control/release", {{"hold", "taken-over-" + c.name}});

        const Json ran = running.get();
        EXPECT_EQ(ran["ok"], c.status == "completed") << ran.dump();
        const Json status = program.call("get_ecommerce_design_task", {{"taskId", task_id}})["value"];
        EXPECT_EQ(status["status"], c.status) << status.dump();
        if (c.status == "completed") {
            EXPECT_EQ(status["progress"], 100);
            const Json history =
                program.call("get_completed_ecommerce_design_history", {{"taskId", task_id}});
            ASSERT_EQ(history["value"]["outputs"].size(), 1u) << history.dump();
            EXPECT_EQ(charges()[task_id + ":image-batch"], 1);
        }
        // The fence still holds for the page that lost the task, and lets the page that took it over through.
        const auto snapshot = [&](std::int64_t generation) {
            return program.call_under("save_internal_task_snapshot", task_id, generation,
                                      {{"message",
                                        {{"id", "snapshot-" + task_id},
                                         {"conversationId", "conv-1"},
                                         {"role", "system"},
                                         {"kind", "task_card"},
                                         {"content", "{}"},
                                         {"status", "sent"},
                                         {"taskId", task_id},
                                         {"createdAtMs", 3},
                                         {"attachments", Json::array()}}}});
        };
        EXPECT_EQ(snapshot(mine)["error"], "another page has taken this task over: " + task_id);
        const Json taken = snapshot(theirs);
        EXPECT_EQ(taken["ok"], true) << taken.dump();
    }
}

TEST_F(DesignProcess, ALocalizedEditPaysOnceAndKeepsEveryPixelOutsideTheMark) {
    auto program = start();
    const std::string user_id = sign_in(*program);
    ecommerce_designer::RgbaImage drawn = pictures::canvas(200, 160, {230, 240, 250, 255});
    pictures::fill_rect(drawn, 70, 60, 129, 99, {120, 80, 40, 255});  // the lid to replace
    pictures::outline(drawn, 40, 30, 159, 129);                         // the user's mark
    const auto source = shop(*program) / "cup.png";
    pictures::write_image(source, drawn);

    const Json previewed = preview(*program, {{"intent", "image_edit"},
                                              {"editScope", "current_annotation"},
                                              {"sourcePaths", {source.string()}},
                                              {"prompt", "把框里的杯盖换成木色"},
                                              {"count", 1},
                                              {"size", "1024x1024"}});
    const std::string task_id = previewed["taskId"];
    const Json ran = run(*program, user_id, previewed);
    ASSERT_EQ(ran["ok"], true) << ran.dump();
    ASSERT_EQ(ran["value"]["outputs"].size(), 1u);
    const Json& output = ran["value"]["outputs"][0];
    EXPECT_EQ(output["filename"], "商品图片编辑-1.png");
    EXPECT_EQ(std::pair(output["width"], output["height"]), std::pair(Json(200), Json(160)));

    // The composite: the source's own pixels outside the mark, the generated patch inside it.
    const std::filesystem::path output_path = output["path"].get<std::string>();
    auto before = ecommerce_designer::image_codec::decode_rgba_file(source);
    auto after = ecommerce_designer::image_codec::decode_rgba_file(output_path);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(ecommerce_designer::localized_edit::compare_preservation(*before, *after, {40, 30, 120, 100}),
              ecommerce_designer::localized_edit::Preservation::Kept);

    // What left the machine: the inside of the frame, uploaded once, named in the one paid edit.
    const auto task_directory = output_path.parent_path().parent_path();
    auto reference = ecommerce_designer::image_codec::decode_rgba_file(task_directory / "input/localized-edit-region.png");
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(std::pair(reference->width, reference->height), std::pair(110u, 90u));
    const auto uploads = requests_to("/api/v1/canvas/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["files"], Json::array({uploaded("localized-edit-region.png", "image/png",
                                                         task_directory / "input/localized-edit-region.png")}));
    const Json checkpoint = program->call("get_ecommerce_design_task", {{"taskId", task_id}})["value"]["checkpoint"];
    EXPECT_EQ(checkpoint["localizedEditRegion"], Json({{"x", 40}, {"y", 30}, {"width", 120}, {"height", 100}}));
    const auto edits = requests_to("/v1/images/edits");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_TRUE(requests_to("/v1/images/generations").empty());
    const Json sent = Json::parse(edits[0]["body"].get<std::string>());
    EXPECT_EQ(sent["reference_asset_ids"], checkpoint["referenceAssetIds"]);
    EXPECT_EQ(sent["reference_asset_ids"].size(), 1u);
    EXPECT_NE(sent["prompt"].get<std::string>().find(ecommerce_designer::kLocalizedEditContract), std::string::npos);
    EXPECT_EQ(charges(), (std::map<std::string, int>{{task_id + ":image-batch", 1}}));
}

TEST_F(DesignProcess, AMultiImageEditUploadsEachSourceAndPaysPerSource) {
    auto program = start();
    const std::string user_id = sign_in(*program);
    const auto folder = shop(*program);
    pictures::write_image(folder / "front.png", pictures::canvas(48, 40, {200, 40, 40, 255}));
    pictures::write_image(folder / "side.jpg", pictures::canvas(40, 48, {30, 90, 220, 255}), ".jpg");

    const Json previewed = preview(
        *program,
        {{"intent", "image_edit"},
         {"editScope", "whole_image"},
         {"sourcePaths", {(folder / "front.png").string(), (folder / "side.jpg").string()}},
         {"sourceImageKeys", {"front-key", "side-key"}},
         {"prompt", "背景换成纯白"},
         {"count", 2},
         {"size", "1024x1024"},
         {"shotPlan",
          {{{"role", "front"}, {"title", "正面"}, {"prompt", "正面白底"}, {"acceptanceCriteria", "背景纯白"}},
           {{"role", "side"}, {"title", "侧面"}, {"prompt", "侧面白底"}, {"acceptanceCriteria", "背景纯白"}}}}});
    const std::string task_id = previewed["taskId"];
    const Json ran = run(*program, user_id, previewed);
    ASSERT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_EQ(ran["value"]["sourceImageKeys"], Json({"front-key", "side-key"}));
    ASSERT_EQ(ran["value"]["outputs"].size(), 2u);
    EXPECT_EQ(ran["value"]["outputs"][1]["filename"], "商品图片编辑-2.png");

    // Each source uploaded in order; one edit per source, naming that source's asset under its own key.
    const auto uploads = requests_to("/api/v1/canvas/uploads");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["files"], Json::array({uploaded("front.png", "image/png", folder / "front.png")}));
    EXPECT_EQ(uploads[1]["files"], Json::array({uploaded("side.jpg", "image/jpeg", folder / "side.jpg")}));
    const Json checkpoint = program->call("get_ecommerce_design_task", {{"taskId", task_id}})["value"]["checkpoint"];
    ASSERT_EQ(checkpoint["referenceAssetIds"].size(), 2u);
    const auto edits = requests_to("/v1/images/edits");
    ASSERT_EQ(edits.size(), 2u);
    for (std::size_t k = 0; k < edits.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(header(edits[k], "Idempotency-Key"), task_id + ":image-edit-" + std::to_string(k + 1));
        const Json sent = Json::parse(edits[k]["body"].get<std::string>());
        EXPECT_EQ(sent["reference_asset_ids"], Json::array({checkpoint["referenceAssetIds"][k]}));
        EXPECT_EQ(sent["n"], 1);
        EXPECT_EQ(sent["intent"], "image_edit");
    }
    EXPECT_EQ(charges(),
              (std::map<std::string, int>{{task_id + ":image-edit-1", 1}, {task_id + ":image-edit-2", 1}}));
}

}  // namespace
}  // namespace nuvra
