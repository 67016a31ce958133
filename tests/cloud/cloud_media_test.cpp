#include <gtest/gtest.h>

#include "cloud/cloud_media.hpp"
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "support/fake_clock.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kGenerations = "/v1/images/generations";
constexpr std::string_view kEdits = "/v1/images/edits";
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::string error_text(const CloudResult<std::vector<DocumentImageResult>>& got) {
    return got ? std::string("<success>") : got.error().display();
}
std::string error_text(const CloudResult<std::string>& got) {
    return got ? std::string("<success>") : got.error().display();
}

std::vector<std::string> urls(const std::vector<DocumentImageResult>& images) {
    std::vector<std::string> out;
    for (const auto& image : images) out.push_back(image.url);
    return out;
}

class ImageGeneration : public test::CloudTest {
  protected:
    static ImageGenerationRequest request(std::uint8_t n = 1) {
        ImageGenerationRequest r;
        r.model = "image-2";
        r.prompt = " 白底主图 ";
        r.size = "1024x1024";
        r.task_id = "  design-7  ";
        r.n = n;
        return r;
    }

    test::FakeClock clock;
};

TEST_F(ImageGeneration, SignedOutAndBlankPromptSendNothing) {
    EXPECT_EQ(error_text(client->generate_image(request())), "not logged in to Nuvra Cloud");
    sign_in();
    ImageGenerationRequest blank = request();
    blank.prompt = " \t\u3000";
    EXPECT_EQ(error_text(client->generate_image(blank)), "invalid cloud request: 图片提示词不能为空");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ImageGeneration, GenerationBodyHeadersAndTrace) {
    sign_in("tok-G");
    client->set_billing_scope(CloudBillingScope{"team", "t-1", "Team"});
    server.enqueue("POST", std::string(kGenerations),
                   FakeReply::json(200, {{"data", {{{"url", "/files/a.png"}}, {{"url", "https://x/b.png"}}}}}));

    auto got = client->generate_image(request(0));
    ASSERT_TRUE(got) << got.error().debug();
    // Every image of the reply comes back, also beyond the count asked for: the caller checks the count.
    EXPECT_EQ(urls(*got), (std::vector<std::string>{"/files/a.png", "https://x/b.png"}));
    EXPECT_FALSE(got->front().local_path);

    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.path, kGenerations);  // at the origin, not under "/api"
    EXPECT_EQ(sent.body,
              R"({"intent":null,"model":"image-2","n":1,"prompt":" 白底主图 ","purpose":"ecommerce_description",)"
              R"("reference_asset_ids":[],"response_format":"url","size":"1024x1024"})");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-G");
    EXPECT_EQ(sent.header("X-Nuvra-Billing-Scope"), "team");
    EXPECT_EQ(sent.header("X-Nuvra-Team-Id"), "t-1");
    EXPECT_EQ(sent.header("X-Nuvra-Task-Id"), "design-7");
    EXPECT_EQ(sent.header("Idempotency-Key"), "design-7");

    const auto lines = trace_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" event=send path=/v1/images/generations task_id=design-7")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" event=response path=/v1/images/generations task_id=design-7")) << lines[1];
}

TEST_F(ImageGeneration, ReferenceAssetsMakeAnEdit) {
    sign_in();
    server.enqueue("POST", std::string(kEdits), FakeReply::json(200, {{"data", Json::array()}}));
    ImageGenerationRequest edit = request(3);
    edit.reference_asset_ids = {"a1", "a2", "a3"};
    edit.shot_prompts = {"正面", "侧面"};
    edit.intent = "detail";

    auto got = client->generate_image(edit);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_TRUE(got->empty());
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.path, kEdits);
    EXPECT_EQ(Json::parse(sent.body),
              Json::parse(R"({"intent":"detail","model":"image-2","n":3,"prompt":" 白底主图 ",
                  "purpose":"ecommerce_description","reference_asset_ids":["a1","a2","a3"],
                  "response_format":"url","shot_prompts":["正面","侧面"],"size":"1024x1024"})"));
}

TEST_F(ImageGeneration, OneRetryAfterTwoSecondsForPassingFailures) {
    sign_in();
    const FakeReply ok = FakeReply::json(200, {{"data", {{{"url", "u"}}}}});
    const FakeReply busy = FakeReply::json(503, Json::object());
    const FakeReply broken = FakeReply::text(200, "{\"data\": [", "application/json");
    struct Case {
        const char* label;
        std::vector<FakeReply> replies;
        std::size_t requests;
        std::string outcome;
    };
    const Case cases[] = {
        {"503 then success", {busy, ok}, 2, "<success>"},
        {"interrupted then success", {broken, ok}, 2, "<success>"},
        {"429 twice", {FakeReply::json(429, Json::object()), FakeReply::json(429, Json::object())}, 2,
         "Nuvra Cloud API returned HTTP 429: 上游模型当前并发繁忙，请稍后重试。"},
        {"503 twice", {busy, busy, ok}, 2, "Nuvra Cloud API returned HTTP 503: Nuvra后台或上游模型暂时不可用。"},
        {"400 is final", {FakeReply::json(400, {{"detail", "bad size"}}), ok}, 1,
         "Nuvra Cloud API returned HTTP 400: bad size"},
        {"non-JSON 502 is an upstream text error", {FakeReply::text(502, "<html>bad gateway</html>"), ok}, 2,
         "<success>"},
        {"points exhausted", {FakeReply::json(402, {{"detail", "积分不足"}})}, 1, "insufficient Nuvra credits: 积分不足"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t slept_before = clock.sleeps().size();
        test::FakeHttpsServer fresh;
        auto created = CloudClient::create(credentials, CloudEndpoint{fresh.origin(), test::FakeHttpsServer::ca_file()});
        ASSERT_TRUE(created);
        for (const FakeReply& reply : c.replies) fresh.enqueue("POST", std::string(kGenerations), reply);

        EXPECT_EQ(error_text((*created)->generate_image(request())), c.outcome);
        EXPECT_EQ(fresh.request_count(), c.requests);
        const auto sleeps = clock.sleeps();
        EXPECT_EQ(std::vector<milliseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(slept_before), sleeps.end()),
                  std::vector<milliseconds>(c.requests - 1, milliseconds(2000)));
        for (const auto& sent : fresh.requests()) EXPECT_EQ(sent.header("Idempotency-Key"), "design-7");
    }
}

TEST_F(ImageGeneration, BlankTaskIdRetriesUnderOneFreshKeyPerGeneration) {
    sign_in();
    ImageGenerationRequest untracked = request();
    untracked.task_id = " \t ";
    const FakeReply ok = FakeReply::json(200, {{"data", {{{"url", "u"}}}}});
    for (const FakeReply& reply : {FakeReply::json(503, Json::object()), ok, ok})
        server.enqueue("POST", std::string(kGenerations), reply);

    ASSERT_TRUE(client->generate_image(untracked));  // 503, then the retry
    ASSERT_TRUE(client->generate_image(untracked));  // a second generation

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    const std::string first_key = sent[0].header("Idempotency-Key").value_or("");
    EXPECT_FALSE(first_key.empty());
    EXPECT_EQ(sent[1].header("Idempotency-Key"), first_key);
    EXPECT_FALSE(sent[2].header("Idempotency-Key").value_or("").empty());
    EXPECT_NE(sent[2].header("Idempotency-Key"), first_key);
}

TEST_F(ImageGeneration, ReplyShapes) {
    sign_in();
    struct Case {
        Json reply;
        std::uint8_t n;
        std::string outcome;  // the joined urls, or the error
    };
    const Case cases[] = {
        {{{"data", {{{"url", "a"}}, {{"url", "b"}}, {{"url", "c"}}, {{"url", "d"}}, {{"url", "e"}}}}}, 2, "a|b|c|d|e"},
        {{{"data", {{{"url", "a"}}, {{"url", "b"}}, {{"nope", 1}}}}}, 2, "invalid Nuvra Cloud response: Image-2 返回结果缺少 url。"},
        {{{"data", {{{"url", ""}}}}}, 4, ""},
        {{{"data", {{{"url", "a"}}, {{"url", 5}}}}}, 2, "invalid Nuvra Cloud response: Image-2 返回结果缺少 url。"},
        {{{"data", {"https://x/a.png"}}}, 1, "invalid Nuvra Cloud response: Image-2 返回结果缺少 url。"},
        {{{"data", {{"url", "a"}}}}, 1, "invalid Nuvra Cloud response: Image-2 返回缺少 data 数组。"},
        {{{"images", Json::array()}}, 1, "invalid Nuvra Cloud response: Image-2 返回缺少 data 数组。"},
        {Json::array(), 1, "invalid Nuvra Cloud response: Image-2 返回缺少 data 数组。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        server.enqueue("POST", std::string(kGenerations), FakeReply::json(200, c.reply));
        auto got = client->generate_image(request(c.n));
        std::string outcome;
        if (!got) {
            outcome = got.error().display();
        } else {
            for (const auto& url : urls(*got)) outcome += (outcome.empty() ? "" : "|") + url;
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

// ---------------------------------------------------------------- downloads

class ImageDownload : public test::CloudTest {};

TEST_F(ImageDownload, DataUrlsAreDecodedWithoutARequest) {
    struct Case {
        std::string address;
        std::uint64_t limit;
        std::string outcome;
    };
    const Case cases[] = {
        {"data:image/png;base64," + crypto::base64_encode(kPngSignature), 100, kPngSignature},
        {"data:image/png;base64," + crypto::base64_encode(kPngSignature), 8, kPngSignature},
        {"data:image/png;base64," + crypto::base64_encode(kPngSignature), 7,
         "invalid Nuvra Cloud response: 生成图片为空或超过大小限制。"},
        {"data:image/png;base64,", 100, "invalid Nuvra Cloud response: 生成图片为空或超过大小限制。"},
        {"data:image/png," + crypto::base64_encode(kPngSignature), 100,
         "invalid Nuvra Cloud response: 图片 data URL 必须使用 base64。"},
        {"data:image/;base64,AAAA", 100, "<success>"},
        {"data:image/" ";base6,AAAA", 100, "invalid Nuvra Cloud response: 图片 data URL 必须使用 base64。"},
        {"data:image/png;base64", 100, "invalid Nuvra Cloud response: 图片 data URL 格式无效。"},
        {"data:image/png;base64,iVBORw0KGgo", 100, "invalid Nuvra Cloud response: 图片 data URL 解码失败。"},
        {"data:image/png;base64,!!!!", 100, "invalid Nuvra Cloud response: 图片 data URL 解码失败。"},
        {"ftp://127.0.0.1/a.png", 100, "invalid Nuvra Cloud response: 图片下载地址格式无效。"},
        {"", 100, "invalid Nuvra Cloud response: 图片下载地址格式无效。"},
        {"files/a.png", 100, "invalid Nuvra Cloud response: 图片下载地址格式无效。"},
        // "//host/path" would join to another host: the token must not go there.
        {"//evil.example/a.png", 100, "invalid Nuvra Cloud response: 图片下载地址格式无效。"},
    };
    sign_in();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = client->download_document_image(c.address, c.limit);
        EXPECT_EQ(got ? *got : error_text(got), c.outcome == "<success>" ? std::string(3, '\0') : c.outcome);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ImageDownload, CredentialsOnlyForTheServiceOrigin) {
    sign_in("tok-D");
    client->set_billing_scope(CloudBillingScope{"team", "t-1", "Team"});
    test::FakeHttpsServer elsewhere;
    server.set_default("GET", "/files/a.png", FakeReply::text(200, kPngSignature, "image/png"));
    elsewhere.set_default("GET", "/files/a.png", FakeReply::text(200, kPngSignature, "image/png"));

    for (const std::string& address : {std::string("/files/a.png"), server.url("/files/a.png")}) {
        SCOPED_TRACE(address);
        auto got = client->download_document_image(address, cloud_media::kDocumentImageMaxBytes);
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, kPngSignature);
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.path, "/files/a.png");
        EXPECT_EQ(sent.header("Authorization"), "Bearer tok-D");
        EXPECT_EQ(sent.header("X-Nuvra-Team-Id"), "t-1");
    }

    auto got = client->download_document_image(elsewhere.url("/files/a.png"), cloud_media::kDocumentImageMaxBytes);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, kPngSignature);
    const auto sent = elsewhere.requests().at(0);
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_FALSE(sent.header("X-Nuvra-Billing-Scope"));

    // Another origin needs no session at all; the service's own origin does.
    ASSERT_TRUE(client->logout());
    EXPECT_TRUE(client->download_document_image(elsewhere.url("/files/a.png"), 100));
    EXPECT_EQ(error_text(client->download_document_image("/files/a.png", 100)), "not logged in to Nuvra Cloud");
}

TEST_F(ImageDownload, StatusAndSizeLimits) {
    sign_in();
    const std::string over_cap(cloud_media::kDocumentImageMaxBytes + 1, 'x');
    struct Case {
        const char* label;
        FakeReply reply;
        std::uint64_t limit;
        std::string outcome;
    };
    const Case cases[] = {
        {"not found", FakeReply::json(404, {{"detail", "gone"}}), 100,
         "Nuvra Cloud API returned HTTP 404: 下载生成图片失败。"},
        {"declared empty", FakeReply::text(200, "", "image/png"), 100, "invalid Nuvra Cloud response: 生成图片大小无效。"},
        {"declared over the 40 MiB cap", FakeReply::text(200, over_cap, "image/png"),
         cloud_media::kDocumentImageMaxBytes, "invalid Nuvra Cloud response: 生成图片大小无效。"},
        {"exactly the limit", FakeReply::text(200, "0123456789", "image/png"), 10, "0123456789"},
        {"undeclared and too long", FakeReply::stream({"01234", "56789", "X"}, milliseconds(0), "image/png"), 10,
         "invalid Nuvra Cloud response: 生成图片为空或超过大小限制。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server.enqueue("GET", "/img", c.reply);
        auto got = client->download_document_image("/img", c.limit);
        EXPECT_EQ(got ? *got : error_text(got), c.outcome);
    }
}

TEST_F(ImageDownload, UnreachableHostIsOffline) {
    sign_in();
    std::string origin;
    {
        test::FakeHttpsServer gone;
        origin = gone.origin();
    }
    auto got = client->download_document_image(origin + "/a.png", 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CloudClientError::Kind::Offline);
}

}  // namespace
}  // namespace nuvra
