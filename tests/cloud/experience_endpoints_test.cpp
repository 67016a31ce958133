#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_media.hpp"
#include "cloud/experience_endpoints.hpp"
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;

template <class T>
std::string outcome_text(const CloudResult<T>& got) {
    if (!got) return got.error().display();
    if constexpr (std::is_same_v<T, ExperienceSettings>) {
        return json_record::dump(json_record::to_ordered(*got));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *got;
    } else {
        return got->dump();
    }
}

class ExperienceEndpoints : public test::CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in("tok-E");
    }

    // A sanitised picture of `bytes` in the test's HOME, described with its current size.
    SanitizedExperienceMedia media(const std::string& bytes, const std::string& name = "case-1.png") {
        const auto path = home.home() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return SanitizedExperienceMedia{path, "image", "image/png", crypto::sha256_hex(bytes),
                                        std::string(kExperienceMediaMethod), bytes.size()};
    }
};

TEST_F(ExperienceEndpoints, RefusedArgumentsSendNothing) {
    const std::string hex63(63, 'a');
    struct Case {
        const char* label;
        std::function<std::string()> call;
        std::string error;
    };
    const Case cases[] = {
        {"empty agreement", [&] { return outcome_text(client->update_experience_settings(true, "")); },
         "invalid cloud request: invalid agreement version"},
        {"33-byte agreement", [&] { return outcome_text(client->update_experience_settings(true, std::string(33, 'v'))); },
         "invalid cloud request: invalid agreement version"},
        {"empty window", [&] { return outcome_text(client->submit_experience_cases("", Json::object())); },
         "invalid cloud request: invalid experience window id"},
        {"81-byte window", [&] { return outcome_text(client->submit_experience_cases(std::string(81, 'w'), Json::object())); },
         "invalid cloud request: invalid experience window id"},
        {"reason expired", [&] { return outcome_text(client->reject_experience_window("w", "t", "expired")); },
         "invalid cloud request: invalid experience rejection reason"},
        {"reason in capitals", [&] { return outcome_text(client->reject_experience_window("w", "t", "DISABLED")); },
         "invalid cloud request: invalid experience rejection reason"},
        {"63 digits", [&] { return outcome_text(client->update_experience_feedback(hex63, "accepted", {})); },
         "invalid cloud request: invalid experience feedback"},
        {"a g among them", [&] { return outcome_text(client->update_experience_feedback(hex63 + "g", "accepted", {})); },
         "invalid cloud request: invalid experience feedback"},
        {"decision Accepted",
         [&] { return outcome_text(client->update_experience_feedback(hex63 + "a", "Accepted", {})); },
         "invalid cloud request: invalid experience feedback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), c.error);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ExperienceEndpoints, RequestsAtTheirBoundaries) {
    client->set_billing_scope(CloudBillingScope{"team", "t-9", "T"});
    const Json accepted{{"ok", true}};
    const std::string window80(80, 'w');
    const std::string case_id = std::string(32, 'A') + std::string(32, 'f');
    server.set_default("PUT", "/api/app/experience/settings",
                       FakeReply::json(200, {{"enabled", true}, {"agreementVersion", "v"}, {"enabledAt", "2026-12-13"}}));
    server.set_default("POST", "/api/app/experience/windows/" + window80 + "/cases", FakeReply::json(200, accepted));
    server.set_default("POST", "/api/app/experience/windows//reject", FakeReply::json(200, accepted));
    server.set_default("PUT", "/api/app/experience/cases/" + case_id + "/feedback", FakeReply::json(200, accepted));
    server.set_default("PUT", "/api/app/experience/cases/c-1/metrics", FakeReply::json(200, accepted));

    struct Case {
        std::function<std::string()> call;
        std::string answer, method, path, body;
    };
    const Case cases[] = {
        {[&] { return outcome_text(client->update_experience_settings(true, std::string(32, '2'))); },
         R"({"enabled":true,"agreementVersion":"v","enabledAt":"2026-12-13"})", "PUT", "/api/app/experience/settings",
         R"({"agreement_version":"22222222222222222222222222222222","enabled":true})"},
        {[&] { return outcome_text(client->submit_experience_cases(window80, {{"window_token", "t"}, {"cases", Json::array()}})); },
         R"({"ok":true})", "POST", "/api/app/experience/windows/" + window80 + "/cases",
         R"({"cases":[],"window_token":"t"})"},
        {[&] { return outcome_text(client->reject_experience_window("", "tok", "agreement_expired")); }, R"({"ok":true})",
         "POST", "/api/app/experience/windows//reject", R"({"reason":"agreement_expired","window_token":"tok"})"},
        {[&] { return outcome_text(client->update_experience_feedback(case_id, "revised", {})); }, R"({"ok":true})", "PUT",
         "/api/app/experience/cases/" + case_id + "/feedback", R"({"decision":"revised","revision_summary":null})"},
        {[&] { return outcome_text(client->update_experience_metrics("c-1", Json::array({{{"name", "n"}, {"bucket", "b"}}}))); },
         R"({"ok":true})", "PUT", "/api/app/experience/cases/c-1/metrics", R"({"metrics":[{"bucket":"b","name":"n"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.call(), c.answer);
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Authorization"), "Bearer tok-E");
        EXPECT_EQ(sent.header("X-Nuvra-Team-Id"), "t-9");
    }
}

TEST_F(ExperienceEndpoints, IdsInPathsAreEscaped) {
    server.set_default("POST", "/api/app/experience/windows/w?x=1/../reject", FakeReply::json(200, Json::object()));
    server.set_default("PUT", "/api/app/experience/cases/c/../../settings/metrics", FakeReply::json(200, Json::object()));
    EXPECT_EQ(outcome_text(client->reject_experience_window("w?x=1/..", "t", "disabled")), "{}");
    EXPECT_EQ(outcome_text(client->update_experience_metrics("c/../../settings", Json::array())), "{}");
    for (const auto& sent : server.requests()) EXPECT_EQ(sent.query, "");
}

TEST_F(ExperienceEndpoints, SettingsReplies) {
    struct Case {
        Json reply;
        std::string outcome;
    };
    const Case cases[] = {
        {{{"enabled", true}}, R"({"enabled":true,"agreementVersion":null,"enabledAt":null})"},
        {{{"enabled", false}, {"agreementVersion", nullptr}, {"enabledAt", "t"}, {"extra", 1}},
         R"({"enabled":false,"agreementVersion":null,"enabledAt":"t"})"},
        {Json::array({true, "2026-08-v2", nullptr}), R"({"enabled":true,"agreementVersion":"2026-08-v2","enabledAt":null})"},
        {{{"agreementVersion", "v"}}, "invalid Nuvra Cloud response: missing field `enabled`"},
        {{{"enabled", "yes"}}, "invalid Nuvra Cloud response: invalid type: string \"yes\", expected a boolean"},
        {Json(5), "invalid Nuvra Cloud response: invalid type: integer `5`, expected struct ExperienceSettings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        server.enqueue("GET", "/api/app/experience/settings", FakeReply::json(200, c.reply));
        EXPECT_EQ(outcome_text(client->experience_settings()), c.outcome);
    }
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-E");

    ASSERT_TRUE(client->logout());
    EXPECT_EQ(outcome_text(client->experience_settings()), "not logged in to Nuvra Cloud");
    EXPECT_EQ(outcome_text(client->update_experience_settings(true, "2026-08-v2")), "not logged in to Nuvra Cloud");
}

TEST_F(ExperienceEndpoints, MediaUploadIsAMultipartForm) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    server.set_default("POST", "/api/app/experience/windows/win-1/assets", FakeReply::json(200, {{"asset_id", "x"}}));
    EXPECT_EQ(outcome_text(client->upload_sanitized_experience_media("win-1", "wt", "case-9", media(png))),
              R"({"asset_id":"x"})");

    const auto sent = server.requests().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-E");
    EXPECT_TRUE(sent.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
    ASSERT_EQ(sent.parts.size(), 6u);
    const std::pair<const char*, std::string> fields[] = {{"window_token", "wt"},
                                                          {"source_case_id", "case-9"},
                                                          {"kind", "image"},
                                                          {"sha256", crypto::sha256_hex(png)},
                                                          {"sanitization_version", "pixelate-16-noaudio-v1"}};
    for (const auto& [name, value] : fields) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(sent.part(name));
        EXPECT_EQ(sent.part(name)->content, value);
        EXPECT_EQ(sent.part(name)->filename, "");
    }
    const auto* file = sent.part("file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename, "case-1.png");
    EXPECT_EQ(file->content_type, "image/png");
    EXPECT_EQ(file->content, png);

    // A name that is not UTF-8 is replaced.
    EXPECT_TRUE(client->upload_sanitized_experience_media("win-1", "wt", "case-9", media("abc", "bad-\xff.png")));
    EXPECT_EQ(server.requests().back().part("file")->filename, "sanitized-media.bin");
}

TEST_F(ExperienceEndpoints, ChangedOrMissingMediaSendsNothing) {
    SanitizedExperienceMedia grown = media("abcd");
    grown.size = 3;
    SanitizedExperienceMedia shrunk = media("ab", "b.png");
    shrunk.size = 3;
    SanitizedExperienceMedia empty = media("", "c.png");
    SanitizedExperienceMedia missing = media("abc", "d.png");
    missing.path = home.home() / "nowhere.png";
    SanitizedExperienceMedia odd_type = media("abc", "e.png");
    odd_type.mime = "image/png\r\nX-Evil: 1";

    for (const auto* m : {&grown, &shrunk, &empty}) {
        EXPECT_EQ(outcome_text(client->upload_sanitized_experience_media("w", "t", "c", *m)),
                  "invalid cloud request: sanitized media changed before upload");
    }
    EXPECT_EQ(outcome_text(client->upload_sanitized_experience_media("w", "t", "c", missing)),
              "invalid cloud request: No such file or directory");
    EXPECT_EQ(outcome_text(client->upload_sanitized_experience_media("w", "t", "c", odd_type)),
              "invalid cloud request: invalid MIME type: image/png\r\nX-Evil: 1");

    // The file is read before the session: a missing file wins over a missing token.
    ASSERT_TRUE(client->logout());
    EXPECT_EQ(outcome_text(client->upload_sanitized_experience_media("w", "t", "c", missing)),
              "invalid cloud request: No such file or directory");
    EXPECT_EQ(outcome_text(client->upload_sanitized_experience_media("w", "t", "c", media("abc", "f.png"))),
              "not logged in to Nuvra Cloud");
    EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------- against the local stand-in

TEST(LocalCloudMedia, ImagesHotTopicsAssetsAndExperience) {
    test::TempHome home;
    test::LocalCloud cloud;
    auto credentials = std::make_shared<MemoryCredentialStore>();
    auto client = cloud.client(credentials);
    ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount,
                                 cloud.register_account("media@example.com")));

    // Two generated pictures, downloaded from their "/" paths, are real PNG files.
    ImageGenerationRequest request;
    request.model = "image-2";
    request.prompt = "白底主图";
    request.size = "1024x1024";
    request.task_id = "design-1";
    request.n = 2;
    auto images = client->generate_image(request);
    ASSERT_TRUE(images) << images.error().debug();
    ASSERT_EQ(images->size(), 2u);
    std::vector<std::string> ids;
    for (const auto& image : *images) {
        auto bytes = client->download_document_image(image.url, cloud_media::kDocumentImageMaxBytes);
        ASSERT_TRUE(bytes) << bytes.error().debug();
        EXPECT_TRUE(bytes->starts_with(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)));
        EXPECT_TRUE(bytes->ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
        ids.push_back(image.url.substr(image.url.rfind('/') + 1, image.url.size() - image.url.rfind('/') - 5));
    }
    request.prompt = " ";
    auto blank = client->generate_image(request);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "invalid cloud request: 图片提示词不能为空");

    auto topics = client->douyin_hot_topic_search({{"keyword", "防晒"}, {"task_id", "copy-1"}});
    ASSERT_TRUE(topics) << topics.error().debug();
    EXPECT_EQ(topics->at("items").size(), 3u);
    EXPECT_TRUE(client->douyin_hot_topic_videos({{"keyword", "防晒"}}));

    EXPECT_EQ(outcome_text(client->delete_asset(ids[0])), Json({{"deleted", true}, {"asset_id", ids[0]}}).dump());
    EXPECT_EQ(outcome_text(client->download_document_image(images->front().url, 100)),
              "Nuvra Cloud API returned HTTP 404: 下载生成图片失败。");

    // Experience: settings, a window, one media upload, the case submission.
    EXPECT_EQ(outcome_text(client->experience_settings()), R"({"enabled":false,"agreementVersion":null,"enabledAt":null})");
    auto enabled = client->update_experience_settings(true, kCloudAgreementVersion);
    ASSERT_TRUE(enabled) << enabled.error().debug();
    EXPECT_TRUE(enabled->enabled && enabled->enabled_at);

    const Json window = cloud.call(http::Method::Post, "/__control/experience-window", {{"email", "media@example.com"}});
    const std::string window_id = window.at("id"), window_token = window.at("token");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    const auto path = home.home() / "case.png";
    std::ofstream(path, std::ios::binary) << png;
    SanitizedExperienceMedia m{path, "image", "image/png", crypto::sha256_hex(png), "pixelate-16-noaudio-v1", png.size()};
    auto uploaded = client->upload_sanitized_experience_media(window_id, window_token, "case-1", m);
    ASSERT_TRUE(uploaded) << uploaded.error().debug();
    EXPECT_EQ(uploaded->at("size"), png.size());
    m.sha256 = std::string(64, '0');
    EXPECT_EQ(outcome_text(client->upload_sanitized_experience_media(window_id, window_token, "case-1", m)),
              "Nuvra Cloud API returned HTTP 422: 文件摘要不匹配");

    const std::string case_id(64, 'c');
    EXPECT_TRUE(client->update_experience_feedback(case_id, "accepted", "改了标题"));
    EXPECT_TRUE(client->update_experience_metrics(case_id, Json::array({{{"name", "n"}, {"bucket", "b"}, {"period_days", 7}}})));
    auto submitted = client->submit_experience_cases(
        window_id, {{"window_token", window_token}, {"cases", Json::array({{{"id", case_id}}})}, {"submission_key", "k"}});
    ASSERT_TRUE(submitted) << submitted.error().debug();
    EXPECT_EQ(submitted->at("accepted"), 1);
    EXPECT_EQ(outcome_text(client->reject_experience_window(window_id, window_token, "disabled")),
              "Nuvra Cloud API returned HTTP 409: 采集窗口已关闭");
}

}  // namespace
}  // namespace nuvra
