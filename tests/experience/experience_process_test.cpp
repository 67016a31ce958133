// Experience collection through the real program: a headless host against the local cloud stand-in.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "common/vips.hpp"
#include "experience_fixture.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

const std::string kEmail = "seller@example.com";

Json cloud_experience(const test::LocalCloud& cloud) {
    std::ifstream in(cloud.state_dir() / "state.json");
    return Json::parse(in)["experience"][kEmail];
}

std::vector<stdfs::path> uploaded_files(const test::LocalCloud& cloud) {
    const stdfs::path dir = cloud.state_dir() / "experience-media";
    if (!stdfs::exists(dir)) return {};
    std::vector<stdfs::path> files{stdfs::directory_iterator(dir), stdfs::directory_iterator()};
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ExperienceProcess, CasesTravelWithPixelatedMediaAndCanBeDeleted) {
    test::TempHome home;
    const stdfs::path drafts = home.make_data_root() / "workspaces" / "composer-drafts";
    stdfs::create_directories(drafts);
    if (!test::make_picture(drafts / "商品图.png", 400, 300) || !test::make_clip(drafts / "讲解.mp4"))
        GTEST_SKIP() << "ffmpeg is not available";

    test::LocalCloud cloud;
    cloud.register_account(kEmail);
    test::HeadlessProgram program(home.home(), cloud.origin());
    const auto ok = [&](const std::string& command, const Json& args = Json::object()) {
        const Json reply = program.call(command, args);
        EXPECT_EQ(reply["ok"], true) << command << ": " << reply.dump();
        return reply["value"];
    };
    ok("cloud_login", {{"request",
                        {{"email", kEmail}, {"password", "correct horse"}, {"name", nullptr},
                         {"agreementAccepted", true}, {"agreementVersion", "2026-08-v2"}}}});

    // The settings round trip.
    EXPECT_EQ(ok("get_experience_settings"), (Json{{"enabled", false}, {"agreementVersion", nullptr}, {"enabledAt", nullptr}}));
    const Json enabled = ok("set_experience_settings", {{"enabled", true}});
    EXPECT_EQ(enabled["enabled"], true);
    EXPECT_EQ(enabled["agreementVersion"], "2026-08-v2");
    EXPECT_TRUE(enabled["enabledAt"].is_string());
    EXPECT_EQ(ok("get_experience_settings"), enabled);

    // A task's case with two media files, its outcome and its cloud job.
    const Json draft = Json::parse(experience::draft_json(test::sample_draft()));
    EXPECT_EQ(ok("stage_experience_candidate",
                 {{"candidate", {{"taskId", "legal-work-1"}, {"userId", "u1"}, {"expertId", "legal"},
                                 {"employeeRole", "legal"}, {"draft", draft}}}}),
              nullptr);
    EXPECT_EQ(ok("attach_experience_local_media",
                 {{"taskId", "legal-work-1"}, {"sourcePath", (drafts / "商品图.png").string()}, {"kind", "image"}}),
              true);
    EXPECT_EQ(ok("attach_experience_local_media",
                 {{"taskId", "legal-work-1"}, {"sourcePath", (drafts / "讲解.mp4").string()}, {"kind", "video"}}),
              true);
    const Json outside = program.call("attach_experience_local_media",
                                      {{"taskId", "legal-work-1"}, {"sourcePath", "/etc/hostname"}, {"kind", "image"}});
    EXPECT_EQ(outside["error"], "经验素材必须来自用户当前任务的托管附件");
    EXPECT_EQ(ok("record_experience_task_outcome", {{"taskId", "legal-work-1"}, {"outcome", "success"}}), true);
    EXPECT_EQ(ok("attach_experience_cloud_job", {{"taskId", "legal-work-1"}, {"jobId", "job-77"}}), true);

    // No window yet: nothing is sent.
    EXPECT_EQ(ok("claim_experience_collection_window"), (Json{{"window", nullptr}}));
    cloud.call(http::Method::Post, "/__control/experience-window", {{"email", kEmail}});
    EXPECT_EQ(ok("claim_experience_collection_window")["accepted"], 1);

    Json state = cloud_experience(cloud);
    ASSERT_EQ(state["cases"].size(), 1u) << state.dump();
    const Json& sent = state["cases"][0];
    const std::string case_id = sent["source_case_id"];
    EXPECT_EQ(sent["tools"], Json::array({"nuvra.legal_route"}));
    EXPECT_EQ(sent["cloud_job_ids"], Json::array({"job-77"}));
    EXPECT_EQ(sent["scenario"], "退款纠纷");
    ASSERT_EQ(sent["assets"].size(), 2u);
    EXPECT_EQ((std::set<std::string>{sent["assets"][0]["mime"], sent["assets"][1]["mime"]}),
              (std::set<std::string>{"image/png", "video/mp4"}));
    EXPECT_EQ(state["window"]["status"], "submitted");

    // What left the machine: a pixelated picture and a soundless video, each as described.
    const auto files = uploaded_files(cloud);
    ASSERT_EQ(files.size(), 2u);
    for (const stdfs::path& file : files) {
        const std::string bytes = fs::read_file(file).value();
        const Json& asset = crypto::sha256_hex(bytes) == sent["assets"][0]["sha256"] ? sent["assets"][0] : sent["assets"][1];
        EXPECT_EQ(asset["sha256"], crypto::sha256_hex(bytes));
        EXPECT_EQ(asset["size"], bytes.size());
        if (asset["kind"] == "image") {
            vips::ensure_started();
            vips::Ref<VipsImage> image(vips_image_new_from_file(file.c_str(), nullptr));
            ASSERT_TRUE(image);
            EXPECT_EQ(vips_image_get_width(image.get()), 400);
            EXPECT_EQ(vips_image_get_height(image.get()), 288);
        } else {
            auto probe = process::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "json",
                                       file.string()},
                                      {}, std::chrono::seconds(30));
            ASSERT_TRUE(probe && probe->status.success());
            EXPECT_EQ(Json::parse(probe->stdout_text)["streams"], Json::array({{{"codec_type", "video"}}}));
        }
    }
    // The sanitising folders went after the upload.
    const stdfs::path temp = home.data_root() / "temp";
    for (const auto& entry : stdfs::directory_iterator(temp))
        EXPECT_FALSE(entry.path().filename().string().starts_with("experience-media-")) << entry.path();

    // A second window finds nothing left to send.
    cloud.call(http::Method::Post, "/__control/experience-window", {{"email", kEmail}});
    EXPECT_EQ(ok("claim_experience_collection_window")["status"], "rejected");
    EXPECT_EQ(cloud_experience(cloud)["window"]["reason"], "no_eligible_data");

    // Feedback and a metric on the uploaded case reach the cloud at once.
    EXPECT_EQ(ok("record_experience_feedback", {{"taskId", "legal-work-1"}, {"feedback", "accepted"}}), true);
    EXPECT_EQ(ok("record_experience_metric",
                 {{"taskId", "legal-work-1"}, {"metricName", "conversion_rate"}, {"metricBucket", "high"}, {"periodDays", 14}}),
              true);
    state = cloud_experience(cloud);
    EXPECT_EQ(state["feedback"][case_id], (Json{{"decision", "accepted"}, {"revision_summary", nullptr}}));
    EXPECT_EQ(state["metrics"][case_id],
              (Json{{"metrics", Json::array({{{"bucket", "high"}, {"name", "conversion_rate"}, {"period_days", 14}}})}}));

    // Deletion empties both sides.
    EXPECT_EQ(ok("delete_experience_data"), nullptr);
    state = cloud_experience(cloud);
    EXPECT_EQ(state, (Json{{"settings", enabled}}));
    EXPECT_TRUE(uploaded_files(cloud).empty());
    EXPECT_EQ(ok("record_experience_feedback", {{"taskId", "legal-work-1"}, {"feedback", "rejected"}}), false);
}

}  // namespace
}  // namespace nuvra
