// The local cloud stand-in's image generation, as the designer's paid batch relies on it: one charge per
// account and Idempotency-Key, a repeated key answered with the stored reply (also while the first answer
// is still on its way), and pictures in the ratio of the requested size.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "cloud/cloud_media.hpp"
#include "experts/designer/snapshot.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

class LocalCloudImages : public ::testing::Test {
  protected:
    std::shared_ptr<CloudClient> signed_in(const std::string& email) {
        auto credentials = std::make_shared<MemoryCredentialStore>();
        const std::string token = cloud.register_account(email);
        EXPECT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, token));
        tokens[email] = token;
        return cloud.client(credentials);
    }

    // The account's image charges: (credits, task id) in the order they were made.
    std::vector<std::pair<std::int64_t, std::string>> image_charges(const std::string& email) {
        const Json usage = cloud.call(http::Method::Get, "/api/cloud/usage?limit=100", nullptr, tokens[email]);
        std::vector<std::pair<std::int64_t, std::string>> charges;
        for (const Json& item : usage.at("items"))
            if (item.value("kind", "") == "image_generation")
                charges.emplace_back(item.at("credits").get<std::int64_t>(), item.value("task_id", ""));
        std::reverse(charges.begin(), charges.end());  // the usage list is newest first
        return charges;
    }

    static ImageGenerationRequest request(std::string key, std::string size, std::uint8_t n) {
        ImageGenerationRequest r;
        r.model = "gpt-image-2";
        r.prompt = "白底主图";
        r.size = std::move(size);
        r.task_id = std::move(key);
        r.n = n;
        return r;
    }

    test::TempHome home;
    test::LocalCloud cloud;
    std::map<std::string, std::string> tokens;
};

TEST_F(LocalCloudImages, OneChargePerAccountAndKey) {
    auto seller = signed_in("seller@example.com");
    auto first = seller->generate_image(request("design-1:image-batch", "1024x1024", 2));
    ASSERT_TRUE(first) << first.error().debug();
    ASSERT_EQ(first->size(), 2u);
    auto again = seller->generate_image(request("design-1:image-batch", "1024x1024", 2));
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(again->front().url, first->front().url);
    ASSERT_TRUE(seller->generate_image(request("design-1:image-edit-1", "1024x1024", 1)));

    EXPECT_EQ(image_charges("seller@example.com"),
              (std::vector<std::pair<std::int64_t, std::string>>{{2, "design-1:image-batch"}, {1, "design-1:image-edit-1"}}));

    // The same key from another account is that account's own request.
    auto other = signed_in("other@example.com");
    auto theirs = other->generate_image(request("design-1:image-batch", "1024x1024", 2));
    ASSERT_TRUE(theirs) << theirs.error().debug();
    EXPECT_NE(theirs->front().url, first->front().url);
    EXPECT_EQ(image_charges("other@example.com").size(), 1u);
}

TEST_F(LocalCloudImages, ARepeatWhileTheFirstAnswerIsDelayedGetsTheStoredReply) {
    auto seller = signed_in("seller@example.com");
    cloud.call(http::Method::Post, "/__control/replies",
               {{"idempotencyKey", "design-2:image-batch"}, {"passThrough", true}, {"delayMs", 8000}});
    auto slow = std::async(std::launch::async, [&] { return seller->generate_image(request("design-2:image-batch", "1024x1024", 1)); });
    // The first request has been answered, and charged, before its delivery is held back.
    for (int i = 0; i < 200 && image_charges("seller@example.com").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto repeat = seller->generate_image(request("design-2:image-batch", "1024x1024", 1));
    ASSERT_TRUE(repeat) << repeat.error().debug();
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the first answer came first";
    auto first = slow.get();
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->front().url, repeat->front().url);
    EXPECT_EQ(image_charges("seller@example.com").size(), 1u);
}

TEST_F(LocalCloudImages, PicturesFollowTheRequestedRatio) {
    auto seller = signed_in("seller@example.com");
    const struct {
        const char* size;
        std::uint32_t width, height;
    } cases[] = {{"864x1536", 36, 64}, {"1920x1080", 64, 36}, {"1024x1024", 64, 64}, {"1024x1792", 36, 63}, {"auto", 16, 16}};
    int key = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto images = seller->generate_image(request("ratio-" + std::to_string(++key), c.size, 1));
        ASSERT_TRUE(images) << images.error().debug();
        auto bytes = seller->download_document_image(images->front().url, cloud_media::kDocumentImageMaxBytes);
        ASSERT_TRUE(bytes) << bytes.error().debug();
        const auto path = home.home() / ("ratio-" + std::to_string(key) + ".png");
        std::ofstream(path, std::ios::binary) << *bytes;
        auto sides = ecommerce_designer::read_image_dimensions(path);
        ASSERT_TRUE(sides) << sides.error();
        EXPECT_EQ(std::pair(sides->width, sides->height), std::pair(c.width, c.height));
    }
}

}  // namespace
}  // namespace nuvra
