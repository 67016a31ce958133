#pragma once

// A release offered by a loopback fake cloud, checked and kept as the availability check keeps it, so
// that the download, install and source steps can reload it through `cached`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"
#include "update/simple_updater.hpp"
#include "update_test_support.hpp"

namespace nuvra::test {

class OfferFixture : public ::testing::Test {
  protected:
    static constexpr std::string_view kAvailable = "/api/cloud/updates/v2/available";

    OfferFixture() {
        config.schemaVersion = 2;
        config.enabled = true;
        config.manifestUrl = server.url(kAvailable);
        config.distributionId = "dist-a";
        config.trustedUpdateKeys = {{"k1", key.public_base64()}};
    }

    // Offers `release` (size and digest from `package`) and runs the availability check for it.
    UpdateV2Release offer(UpdateV2Release release, const std::string& package, std::string current = "2.0.0") {
        release.size = package.size();
        release.sha256 = crypto::sha256_hex(package);
        const nlohmann::json answer{{"schemaVersion", 2},
                                    {"distributionId", "dist-a"},
                                    {"items", nlohmann::json::array({json_record::to_value(
                                                  key.envelope(payload_of(release)))})}};
        server.enqueue("GET", std::string(kAvailable), FakeReply::json(200, answer));
        auto checked = simple_updater::check(config, server.origin(), "tok-1", release.channel, release.packageType,
                                             current, updates, FakeHttpsServer::ca_file());
        EXPECT_TRUE(checked) << (checked ? "" : checked.error());
        return release;
    }

    std::filesystem::path staging(std::string_view release_id = "rel-2.1.0") const {
        return updates / "staging" / std::string(release_id);
    }
    // Puts the package in place as a finished download would.
    void place_package(const std::string& package, std::string_view release_id = "rel-2.1.0") const {
        ASSERT_TRUE(fs::write_file(staging(release_id) / "package.zip", package));
    }

    TempDir dir;
    std::filesystem::path updates = dir.path() / "updates";
    FakeHttpsServer server;
    SigningKey key;
    UpdateConfig config;
};

}  // namespace nuvra::test
