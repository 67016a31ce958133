#pragma once

// The local cloud stand-in (nuvra_local_cloud) as a child process on a free port with its own state
// directory, for the tests and benchmarks that talk to it. The including target defines
// NUVRA_LOCAL_CLOUD_EXE and NUVRA_LOCAL_CLOUD_CA. The stand-in stops when the object goes, and also when
// the thread that made it ends, a killed test or benchmark included.

#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "common/http.hpp"
#include "common/process.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

class LocalCloud {
  public:
    LocalCloud() {
        auto child = process::Child::spawn({.argv = {NUVRA_LOCAL_CLOUD_EXE, "--listen", "127.0.0.1:0", "--state",
                                                     state_.path().string()},
                                            .stdin_mode = process::Stdio::Null,
                                            .parent_death_signal = SIGTERM});
        if (!child) throw std::runtime_error("cannot start the local cloud: " + child.error().display());
        child_ = std::make_unique<process::Child>(std::move(*child));
        // Its start reads and relocates a sanitizer build of 450 MB: seconds on a busy machine.
        auto line = child_->read_line(std::chrono::seconds(60));
        const std::string prefix = "NUVRA_LOCAL_CLOUD_URL=";
        if (!line || !line->starts_with(prefix)) throw std::runtime_error("the local cloud printed no URL");
        origin_ = line->substr(prefix.size());
    }

    const std::string& origin() const { return origin_; }
    static std::filesystem::path ca_file() { return NUVRA_LOCAL_CLOUD_CA; }
    // Where the stand-in keeps state.json and the files uploaded to it.
    const std::filesystem::path& state_dir() const { return state_.path(); }

    // A client of this stand-in that keeps its token in `credentials`.
    std::shared_ptr<CloudClient> client(std::shared_ptr<CredentialStore> credentials) const {
        auto created = CloudClient::create(std::move(credentials), CloudEndpoint{origin_, ca_file()});
        if (!created) throw std::runtime_error(created.error().display());
        return std::move(*created);
    }

    // A call of the control interface or of an endpoint, without any client logic in between.
    nlohmann::json call(http::Method method, const std::string& path, const nlohmann::json& body = nullptr,
                        const std::string& token = {}) const {
        http::Request request(method, origin_ + path);
        request.extra_ca_file = ca_file();
        if (!body.is_null()) request.set_json(body);
        if (!token.empty()) request.header("Authorization", "Bearer " + token);
        auto response = http::perform(request);
        if (!response) throw std::runtime_error(response.error().display());
        return nlohmann::json::parse(response->body);
    }

    // Registers an account and answers its session token.
    std::string register_account(const std::string& email, const std::string& password = "correct horse") const {
        auto reply = call(http::Method::Post, "/api/cloud/auth/register",
                          {{"email", email},
                           {"password", password},
                           {"name", nullptr},
                           {"agreement_accepted", true},
                           {"agreement_version", "2026-08-v2"}});
        return reply.at("token").get<std::string>();
    }

    nlohmann::json requests() const { return call(http::Method::Get, "/__control/requests").at("requests"); }

  private:
    TempDir state_;
    std::unique_ptr<process::Child> child_;
    std::string origin_;
};

}  // namespace nuvra::test
