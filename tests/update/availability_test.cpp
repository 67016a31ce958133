// The availability check and the cached envelope against a loopback fake server: the status rule, the
// body cap, the answer's shape, the query, the envelope's replacement, and each way a kept envelope
// stops being usable.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/fs.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"
#include "update/simple_updater.hpp"
#include "update_test_support.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::FakeHttpsServer;
using test::FakeReply;

constexpr std::string_view kPath = "/api/cloud/updates/v2/available";

class Availability : public ::testing::Test {
  protected:
    Availability() {
        config.schemaVersion = 2;
        config.enabled = true;
        config.manifestUrl = server.url(kPath);
        config.distributionId = "dist-a";
        config.trustedUpdateKeys = {{"k1", key.public_base64()}};
    }

    Json answer(const Json& items) const {
        return {{"schemaVersion", 2}, {"distributionId", "dist-a"}, {"items", items}};
    }
    Json item(const UpdateV2Release& release = test::client_release()) const {
        return json_record::to_value(key.envelope(test::payload_of(release)));
    }
    void offer(const Json& items) { server.enqueue("GET", std::string(kPath), FakeReply::json(200, answer(items))); }

    simple_updater::Result<CheckResult> check(std::string_view channel = "stable",
                                              std::string_view package_type = "client",
                                              std::string_view current = "2.0.0") const {
        return simple_updater::check(config, server.origin(), "tok-1", channel, package_type, current, updates,
                                     FakeHttpsServer::ca_file());
    }
    simple_updater::Result<CachedRelease> cached(std::string_view release_id = "rel-2.1.0",
                                                 std::string_view current = "2.0.0") const {
        return simple_updater::cached(config, server.origin(), updates, release_id, current);
    }
    stdfs::path envelope() const { return updates / "staging/rel-2.1.0/envelope.json"; }

    test::TempDir dir;
    stdfs::path updates = dir.path() / "updates";
    FakeHttpsServer server;
    test::SigningKey key;
    UpdateConfig config;
};

TEST_F(Availability, StatusRuleAndAnswerShape) {
    struct Case {
        FakeReply reply;
        std::string text;
    };
    const std::vector<Case> cases{
        {FakeReply::redirect(302, server.url(kPath)), "更新服务返回 HTTP 302；未切换版本或重复提交。"},
        {FakeReply::json(404, answer(Json::array())), "更新服务返回 HTTP 404；未切换版本或重复提交。"},
        {FakeReply::json(500, answer(Json::array())), "更新服务返回 HTTP 500；未切换版本或重复提交。"},
        {FakeReply::text(200, "not json"), "更新响应格式不匹配。"},
        {FakeReply::json(200, {{"schemaVersion", 2}, {"items", Json::array()}}), "更新响应格式不匹配。"},
        {FakeReply::json(200, {{"schemaVersion", 1}, {"distributionId", "dist-a"}, {"items", Json::array()}}),
         "发行源或协议版本不匹配，未降级为旧协议。"},
        {FakeReply::json(200, {{"schemaVersion", 2}, {"distributionId", "dist-b"}, {"items", Json::array()}}),
         "发行源或协议版本不匹配，未降级为旧协议。"},
        {FakeReply::json(200, answer(Json::array({item(), item()}))), "更新服务返回多个候选，请联系发行方。"},
    };
    for (const Case& c : cases) {
        server.enqueue("GET", std::string(kPath), c.reply);
        auto result = check();
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.text);
    }
    // The redirect was answered once and never followed.
    EXPECT_EQ(server.request_count(), cases.size());
    EXPECT_FALSE(stdfs::exists(updates / "staging"));
}

TEST_F(Availability, BodyOfFourMebibytesIsReadAndOneByteMoreIsRefused) {
    std::string body = answer(Json::array()).dump();
    body.resize(simple_updater::kMaxAvailableBody, ' ');
    server.enqueue("GET", std::string(kPath), FakeReply::text(200, body, "application/json"));
    auto fits = check();
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_TRUE(fits->configured);
    EXPECT_FALSE(fits->release);

    body.push_back(' ');
    server.enqueue("GET", std::string(kPath), FakeReply::text(200, body, "application/json"));
    EXPECT_EQ(check().error(), "更新响应过大。");
}

TEST_F(Availability, DisabledSendsNothingAndTheQueryGoesOutInOrder) {
    config.enabled = false;
    auto disabled = check("beta", "nonsense", "9.9.9");
    ASSERT_TRUE(disabled) << disabled.error();
    EXPECT_EQ(json_record::to_text(*disabled), R"({"currentVersion":"9.9.9","configured":false,"release":null})");
    EXPECT_EQ(server.request_count(), 0u);

    config.enabled = true;
    offer(Json::array());
    offer(Json::array());
    ASSERT_TRUE(check("preview", "website-source", "1.2.3"));
    ASSERT_TRUE(check("stable", "assistant-source", "1.2.3"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query,
              "product=nuvra-cloud&packageType=website-source&channel=preview&platform=windows&arch=x64&"
              "currentVersion=1.2.3&distributionId=dist-a");
    EXPECT_TRUE(requests[1].query.starts_with("product=nuvra-ai-assistant&packageType=assistant-source&"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
    EXPECT_FALSE(requests[0].header("User-Agent"));
}

TEST_F(Availability, AnEnvelopeIsReplacedWholeNeverRewrittenInPlace) {
    offer(Json::array({item()}));
    ASSERT_TRUE(check());
    const std::string first = *fs::read_file(envelope());
    // A second name for the first file: writing in place would change it too.
    ASSERT_EQ(::link(envelope().c_str(), (dir.path() / "first-envelope").c_str()), 0);

    UpdateV2Release changed = test::client_release();
    changed.releaseNotes = "第二版说明";
    offer(Json::array({item(changed)}));
    ASSERT_TRUE(check());
    EXPECT_NE(*fs::read_file(envelope()), first);
    EXPECT_EQ(*fs::read_file(dir.path() / "first-envelope"), first);
    // An empty answer leaves the envelope as it was.
    offer(Json::array());
    const std::string second = *fs::read_file(envelope());
    ASSERT_TRUE(check());
    EXPECT_EQ(*fs::read_file(envelope()), second);
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(envelope().parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"envelope.json"});
}

TEST_F(Availability, ConcurrentChecksNeverShowATornEnvelope) {
    UpdateV2Release changed = test::client_release();
    changed.releaseNotes = std::string(64 * 1024, 'n');  // a larger file, so a torn write would show
    const Json items[2] = {Json::array({item()}), Json::array({item(changed)})};
    std::atomic<int> served{0};
    server.set_handler("GET", std::string(kPath),
                       [&](const test::ReceivedRequest&) { return FakeReply::json(200, answer(items[served++ % 2])); });

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto text = fs::read_file(envelope());
            if (!text) continue;
            ++reads;
            const Json kept = Json::parse(*text, nullptr, false);
            if (kept.is_discarded() || (kept["item"] != items[0][0] && kept["item"] != items[1][0])) ++torn;
        }
    });
    std::vector<std::thread> checkers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t)
        checkers.emplace_back([&] {
            for (int i = 0; i < 8; ++i)
                if (!check()) ++failures;
        });
    for (auto& thread : checkers) thread.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
}

TEST_F(Availability, CachedReverifiesAgainstThePresentSettings) {
    // Never offered: refused, and the empty staging directory stays.
    EXPECT_EQ(cached("rel-9").error(), "请先检查此版本更新。");
    EXPECT_TRUE(stdfs::is_directory(updates / "staging/rel-9"));

    offer(Json::array({item()}));
    ASSERT_TRUE(check());
    auto kept = cached();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->release.version, "2.1.0");
    EXPECT_EQ(kept->staging_dir, updates / "staging/rel-2.1.0");

    EXPECT_EQ(cached("rel-2.1.0", "2.1.0").error(), "v2 更新版本不高于当前版本，禁止降级或重复安装。");

    UpdateConfig saved = config;
    config.distributionId = "dist-b";
    EXPECT_EQ(cached().error(), "发行源已变化，请重新检查更新。");
    config = saved;

    config.trustedUpdateKeys = {{"k2", key.public_base64()}};
    EXPECT_EQ(cached().error(), "更新签名 keyId 不在本地信任根中。");
    config = saved;

    // The update source moved to another host than the site: refused at the source check.
    config.manifestUrl = "https://localhost:" + std::to_string(server.port()) + std::string(kPath);
    EXPECT_EQ(cached().error(), "更新源必须是当前登录网站的 HTTPS v2 接口。");
    // Site and source moved together: the kept envelope belongs to the old origin.
    FakeHttpsServer moved;
    config.manifestUrl = moved.url(kPath);
    EXPECT_EQ(simple_updater::cached(config, moved.origin(), updates, "rel-2.1.0", "2.0.0").error(),
              "发行源已变化，请重新检查更新。");
}

}  // namespace
}  // namespace nuvra
