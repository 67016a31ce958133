// The claimed download in the real program against the local cloud stand-in: a grant streamed to a
// verified package while the panel's status poll follows it, and tampered deliveries of a fixed grant
// refused with the core's texts, leaving neither a package nor a partial file behind.

#include <gtest/gtest.h>

#include <future>

#include "common/fs.hpp"
#include "process_fixture.hpp"
#include "update_test_support.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

const std::string kSeed(32, '\x11');
const std::string kPackage = "PK\x05\x06 the client package, as the publisher built it";
constexpr std::string_view kClaim = "/api/cloud/updates/v2/releases/rel-2.1.0/download";
constexpr std::string_view kFixedGrant = "/api/cloud/updates/v2/downloads/fixed-grant";

class DownloadProcess : public test::UpdateProcess {
  protected:
    void SetUp() override {
        sign_up(program);
        Json release = Json::parse(test::payload_of(test::client_release()));
        release.erase("size");
        release.erase("sha256");
        const Json offer = offer_signed(release, kSeed, "k1", {{"rel-2.1.0", crypto::base64_encode(kPackage)}});
        write_config({{"k1", offer["publicKey"]}});
        const Json checked = program.call("check_simple_update",
                                          {{"channel", "stable"}, {"packageType", "client"}, {"sourceRoot", nullptr}});
        ASSERT_EQ(checked["value"]["release"]["releaseId"], "rel-2.1.0") << checked.dump();
    }

    stdfs::path staging() const { return root() / "updates/staging/rel-2.1.0"; }
    Json download() const {
        return program.call("download_simple_update", {{"releaseId", "rel-2.1.0"}, {"sourceRoot", nullptr}});
    }
    Json status() const {
        return program.call("get_simple_download_status", {{"releaseId", "rel-2.1.0"}, {"sourceRoot", nullptr}});
    }
    void script(Json reply) { cloud.call(http::Method::Post, "/__control/replies", reply); }

    test::HeadlessProgram program{home.path(), cloud.origin()};
};

TEST_F(DownloadProcess, TamperedDeliveriesAreRefusedAndAGrantIsPolledToReady) {
    struct Case {
        std::string name;
        Json delivery;  // the scripted answer to the fixed grant's GET
        std::string error;
    };
    std::string other = kPackage;
    other.back() ^= 1;
    const std::vector<Case> cases{
        {"other bytes of the same size", {{"bodyBase64", crypto::base64_encode(other)}},
         "更新包大小或签名清单哈希不匹配。"},
        {"one byte more than signed", {{"bodyBase64", crypto::base64_encode(kPackage + "!")}},
         "下载大小超过签名清单。"},
        {"cut off halfway", {{"bodyBase64", crypto::base64_encode(kPackage)}, {"truncateAfter", kPackage.size() / 2}},
         "下载中断或超时，请检查网络后重试同一版本。"},
    };
    for (const Case& tampered : cases) {
        SCOPED_TRACE(tampered.name);
        script({{"method", "POST"},
                {"path", kClaim},
                {"body", {{"releaseId", "rel-2.1.0"}, {"downloadPath", kFixedGrant}, {"expiresAt", nullptr}}}});
        Json delivery = tampered.delivery;
        delivery.update({{"method", "GET"}, {"path", kFixedGrant}});
        script(delivery);
        EXPECT_EQ(download(), Json({{"ok", false}, {"error", tampered.error}}));
        EXPECT_FALSE(stdfs::exists(staging() / "package.zip"));
        EXPECT_FALSE(stdfs::exists(staging() / "download.part"));
        const Json failed = status()["value"];
        EXPECT_EQ(failed["phase"], "failed");
        EXPECT_EQ(failed["error"], tampered.error);
    }

    // The stand-in's own grant, its claim answered late so that the poll sees the download under way.
    script({{"method", "POST"}, {"path", kClaim}, {"passThrough", true}, {"delayMs", 500}});
    auto downloaded = std::async(std::launch::async, [this] { return download(); });
    std::vector<std::string> phases;
    for (int poll = 0; poll < 10'000; ++poll) {
        const Json seen = status();
        ASSERT_EQ(seen["ok"], true) << seen.dump();
        const std::string phase = seen["value"]["phase"];
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        if (phase == "ready") {
            EXPECT_EQ(seen["value"]["received"], kPackage.size());
            EXPECT_EQ(seen["value"]["total"], kPackage.size());
            break;
        }
    }
    const Json done = downloaded.get();
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_TRUE(stdfs::equivalent(done["value"].get<std::string>(), staging() / "package.zip"));
    EXPECT_EQ(*fs::read_file(staging() / "package.zip"), kPackage);
    EXPECT_FALSE(stdfs::exists(staging() / "download.part"));
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), "ready");
    EXPECT_NE(std::ranges::find(phases, "claiming"), phases.end()) << "phases seen: " << Json(phases).dump();
}

}  // namespace
}  // namespace nuvra
