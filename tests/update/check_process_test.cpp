// The signed release check in the real program (headless host, in-memory credentials) against the local
// cloud stand-in: offers signed at test time are trusted and kept, forged or foreign ones are refused with
// their texts and leave the kept envelope alone.

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "update/update_manager.hpp"
#include "process_fixture.hpp"
#include "update_test_support.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

class CheckProcess : public test::UpdateProcess {
  protected:
    void SetUp() override { sign_up(program); }

    void offer_items(const Json& items) {
        cloud.call(http::Method::Post, "/__control/update-offers", {{"items", items}});
    }

    Json check() const {
        return program.call("check_simple_update",
                            {{"channel", "stable"}, {"packageType", "client"}, {"sourceRoot", nullptr}});
    }

    test::HeadlessProgram program{home.path(), cloud.origin()};
};

const std::string kSeed(32, '\x11');
const std::string kOtherSeed(32, '\x22');

Json release_json() {
    Json release = Json::parse(test::payload_of(test::client_release()));
    release.erase("size");
    release.erase("sha256");
    return release;
}

TEST_F(CheckProcess, ConfigurationDefaultsWithoutAnUpdateFile) {
    EXPECT_EQ(program.call("get_update_config"),
              Json({{"ok", true},
                    {"value",
                     {{"schemaVersion", 1},
                      {"enabled", false},
                      {"manifestUrl", nullptr},
                      {"channel", "stable"},
                      {"distributionId", nullptr},
                      {"autoInstall", false},
                      {"trustedUpdateKeys", Json::object()}}}}));
    // Disabled: answered at once, nothing sent to the update endpoint.
    EXPECT_EQ(check(), Json({{"ok", true},
                             {"value", {{"currentVersion", "2.0.0"}, {"configured", false}, {"release", nullptr}}}}));
    for (const Json& request : cloud.requests()) EXPECT_NE(request["path"], "/api/cloud/updates/v2/available");
}

TEST_F(CheckProcess, SignedOfferIsTrustedAndKeptAndForgeriesAreRefused) {
    const std::string package = "PK\x05\x06 a client package";
    const Json signed_offer =
        offer_signed(release_json(), kSeed, "k1", {{"rel-2.1.0", crypto::base64_encode(package)}});
    const Json good_item = signed_offer["items"][0];
    write_config({{"k1", signed_offer["publicKey"]}});

    const Json checked = check();
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    EXPECT_EQ(checked["value"]["currentVersion"], "2.0.0");
    EXPECT_EQ(checked["value"]["configured"], true);
    const Json& release = checked["value"]["release"];
    EXPECT_EQ(release["releaseId"], "rel-2.1.0");
    EXPECT_EQ(release["version"], "2.1.0");
    EXPECT_EQ(release["size"], package.size());
    EXPECT_EQ(release["sha256"], crypto::sha256_hex(package));
    EXPECT_EQ(release.size(), 20u);

    // The query went out in its order, with the bearer token.
    std::string query;
    for (const Json& request : cloud.requests())
        if (request["path"] == "/api/cloud/updates/v2/available") query = request["query"];
    EXPECT_EQ(query,
              "product=nuvra-ai-assistant&packageType=client&channel=stable&platform=windows&arch=x64&"
              "currentVersion=2.0.0&distributionId=dist-a");

    const stdfs::path envelope = root() / "updates/staging/rel-2.1.0/envelope.json";
    const std::string kept = *fs::read_file(envelope);
    const Json cached = Json::parse(kept);
    EXPECT_EQ(cached["origin"], cloud.origin());
    EXPECT_EQ(cached["query"]["distributionId"], "dist-a");
    EXPECT_EQ(cached["item"], good_item);

    // Each refused offer keeps the earlier envelope byte for byte.
    const auto refused = [&](const Json& items, const std::string& text) {
        offer_items(items);
        EXPECT_EQ(check(), Json({{"ok", false}, {"error", text}})) << items.dump();
        EXPECT_EQ(*fs::read_file(envelope), kept);
    };

    Json tampered = good_item;
    Json changed = release_json();
    changed["size"] = package.size();
    changed["sha256"] = crypto::sha256_hex(package);
    changed["releaseNotes"] = "换了内容";
    tampered["payload"] = crypto::base64_encode(changed.dump());
    refused(Json::array({tampered}), "更新清单签名验证失败。");

    Json foreign = offer_signed(release_json(), kOtherSeed, "k1")["items"][0];
    refused(Json::array({foreign}), "更新清单签名验证失败。");

    Json unknown = offer_signed(release_json(), kSeed, "k9")["items"][0];
    refused(Json::array({unknown}), "更新签名 keyId 不在本地信任根中。");

    // The identity key with R = identity and S = 0 passes a lax verifier for any message.
    std::string identity(32, '\0');
    identity[0] = 1;
    write_config({{"k1", signed_offer["publicKey"]}, {"id", crypto::base64_encode(identity)}});
    const Json forged{{"payload", good_item["payload"]},
                      {"keyId", "id"},
                      {"signature", crypto::base64_encode(identity + std::string(32, '\0'))}};
    refused(Json::array({forged}), "更新清单签名验证失败。");

    // Two items, even valid ones, are refused.
    refused(Json::array({good_item, good_item}), "更新服务返回多个候选，请联系发行方。");
}

TEST_F(CheckProcess, OffersAnswerOnlyTheQueriesTheirMatchFits) {
    const Json preview = offer_signed(release_json(), kSeed, "k1", {{"rel-2.1.0", crypto::base64_encode("x")}});
    write_config({{"k1", preview["publicKey"]}});
    cloud.call(http::Method::Post, "/__control/update-offers",
               {{"match", {{"channel", "preview"}}}, {"items", preview["items"]}});
    cloud.call(http::Method::Post, "/__control/update-offers",
               {{"match", {{"distributionId", "dist-b"}}}, {"items", preview["items"]}});
    // The latest fitting offer is the unmatched first one.
    const Json checked = check();
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    EXPECT_EQ(checked["value"]["release"]["releaseId"], "rel-2.1.0");

    cloud.call(http::Method::Post, "/__control/update-offers",
               {{"match", {{"channel", "stable"}}}, {"items", Json::array()}});
    EXPECT_EQ(check()["value"]["release"], nullptr);

    // Scripted replies with raw bytes and headers: a redirect is not followed, a schema 1 answer is refused.
    cloud.call(http::Method::Post, "/__control/replies",
               {{"method", "GET"},
                {"path", "/api/cloud/updates/v2/available"},
                {"status", 302},
                {"headers", {{"Location", cloud.origin() + "/api/cloud/updates/v2/available"}}}});
    EXPECT_EQ(check()["error"], "更新服务返回 HTTP 302；未切换版本或重复提交。");
    cloud.call(http::Method::Post, "/__control/replies",
               {{"method", "GET"},
                {"path", "/api/cloud/updates/v2/available"},
                {"contentType", "application/json"},
                {"bodyBase64", crypto::base64_encode(R"({"schemaVersion":1,"distributionId":"dist-a","items":[]})")}});
    EXPECT_EQ(check()["error"], "发行源或协议版本不匹配，未降级为旧协议。");
    std::size_t sent = 0;
    for (const Json& request : cloud.requests()) sent += request["path"] == "/api/cloud/updates/v2/available";
    EXPECT_EQ(sent, 4u);
}

}  // namespace
}  // namespace nuvra
