#pragma once

// The real program against the local cloud stand-in: a registered account, the update configuration
// in the program's HOME and offers the stand-in signs at test time.

#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"

namespace nuvra::test {

class UpdateProcess : public ::testing::Test {
  protected:
    static constexpr std::string_view kEmail = "update@example.com";
    static constexpr std::string_view kPassword = "correct horse";

    std::filesystem::path root() const {
        return home.path() / "Library/Application Support/OrvaneEcommerceAssistant";
    }

    // Registers the account through the program; sign_in signs a later program in to it.
    static void sign_up(const HeadlessProgram& program) { account(program, "cloud_register"); }
    static void sign_in(const HeadlessProgram& program) { account(program, "cloud_login"); }

    void write_config(const nlohmann::json& keys) {
        const nlohmann::json config{{"schemaVersion", 2},
                                    {"enabled", true},
                                    {"manifestUrl", cloud.origin() + "/api/cloud/updates/v2/available"},
                                    {"channel", "stable"},
                                    {"distributionId", "dist-a"},
                                    {"trustedUpdateKeys", keys}};
        std::filesystem::create_directories(root() / "config");
        std::ofstream(root() / "config" / "update.json") << config.dump();
    }

    // Queues an offer; the stand-in signs `release` with `seed` under `key_id`. Answers the control reply.
    nlohmann::json offer_signed(const nlohmann::json& release, const std::string& seed, const std::string& key_id,
                                const nlohmann::json& packages = nullptr) {
        nlohmann::json body{{"release", release}, {"keyId", key_id}, {"seed", crypto::base64_encode(seed)}};
        if (!packages.is_null()) body["packages"] = packages;
        return cloud.call(http::Method::Post, "/__control/update-offers", body);
    }

    TempDir home;
    LocalCloud cloud;

  private:
    static void account(const HeadlessProgram& program, const std::string& command) {
        const auto reply = program.call(command, {{"request",
                                                   {{"email", kEmail},
                                                    {"password", kPassword},
                                                    {"name", nullptr},
                                                    {"agreementAccepted", true},
                                                    {"agreementVersion", "2026-08-v2"}}}});
        ASSERT_EQ(reply["ok"], true) << command << ": " << reply.dump();
    }
};

}  // namespace nuvra::test
