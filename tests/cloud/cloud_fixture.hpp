#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "common/process.hpp"
#include "host/credential_store.hpp"
#include "support/fake_https_server.hpp"
#include "support/local_cloud.hpp"
#include "support/page_load.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

// A memory figure of the process `pid` from /proc/<pid>/status, its line named `key` ("VmHWM:", the
// most it has held; "VmRSS:", what it holds now), in bytes; 0 when there is none.
inline std::uint64_t status_bytes(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// A credential store whose every operation fails, as a locked or missing keyring would.
class BrokenCredentialStore final : public CredentialStore {
  public:
    CredentialResult<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(); }
    CredentialResult<void> set(std::string_view, std::string_view, std::string_view) override { return fail(); }
    CredentialResult<bool> remove(std::string_view, std::string_view) override { return fail(); }
    CredentialResult<bool> remove_if_holds(std::string_view, std::string_view, std::string_view) override {
        return fail();
    }

  private:
    static std::unexpected<CredentialError> fail() {
        return std::unexpected(CredentialError{CredentialError::Kind::Failed, "keyring is locked"});
    }
};

// A client of a loopback fake server, with a temporary HOME for the request trace.
class CloudTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = CloudClient::create(credentials, CloudEndpoint{server.origin(), FakeHttpsServer::ca_file()});
        ASSERT_TRUE(created) << created.error().debug();
        client = *created;
    }

    void sign_in(std::string_view token = "tok-1") {
        ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, token));
    }

    bool has_stored_token() {
        auto stored = credentials->get(CloudClient::kCredentialService, CloudClient::kCredentialAccount);
        return stored && stored->has_value();
    }

    std::vector<std::string> trace_lines() const {
        std::ifstream in(home.data_root() / "logs" / "cloud-request.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempHome home;
    FakeHttpsServer server;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<CloudClient> client;
};

// The real program as a headless host on a free loopback port, with in-memory credentials and `home` as
// its HOME, pointed at a local cloud stand-in; commands are called by name with named arguments.
class HeadlessProgram {
  public:
    // `env` is applied on top of HOME and the cloud's origin (test hooks of the programs it runs);
    // `launcher` goes ahead of the program's command line, a wrapper that ends by running it. Without
    // `memory_credentials` the program keeps its secrets in the Secret Service (a preloaded stand-in).
    // `links` end the command line, as a desktop's launch with links would.
    HeadlessProgram(const std::filesystem::path& home, const std::string& cloud_origin,
                    std::vector<process::EnvChange> env = {}, std::vector<std::string> launcher = {},
                    bool memory_credentials = true, const std::vector<std::string>& links = {}) {
        env.insert(env.begin(), {{"HOME", home.string()}, {"NUVRA_DEV_CLOUD_ORIGIN", cloud_origin}});
        std::vector<std::string> argv = std::move(launcher);
        argv.insert(argv.end(), {NUVRA_ASSISTANT_EXE, "--headless", "--listen", "127.0.0.1:0"});
        if (memory_credentials) argv.insert(argv.end(), {"--credentials", "memory"});
        argv.insert(argv.end(), links.begin(), links.end());
        // In the test's own process group, as a program started from a shell is: a launcher such as setsid
        // then runs it in place.
        auto child = process::Child::spawn({.argv = std::move(argv),
                                            .env = std::move(env),
                                            .stdin_mode = process::Stdio::Null,
                                            .new_process_group = false,
                                            .parent_death_signal = SIGTERM});
        if (!child) throw std::runtime_error("cannot start the program: " + child.error().display());
        child_ = std::make_unique<process::Child>(std::move(*child));
        // A sanitizer build's program takes seconds of CPU to start (it relocates some 4.6 million
        // pointers); on two busy cores that has taken over 30 s.
        const std::string prefix = "NUVRA_HEADLESS_URL=";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int i = 0; i < 20; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto line = child_->read_line(left);
            if (!line) break;
            if (!line->starts_with(prefix)) continue;
            const std::string url = line->substr(prefix.size());
            const auto mark = url.find("/?token=");
            origin_ = url.substr(0, mark);
            token_ = url.substr(mark + 8);
            return;
        }
        throw std::runtime_error("the program printed no address: " + child_->stderr_text(std::chrono::seconds(1)));
    }

    // {"ok":true,"value":...} or {"ok":false,"error":"..."}; `timeout` bounds the wait for the answer.
    nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::seconds timeout = std::chrono::seconds(120)) const {
        return call_text(command, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), timeout);
    }

    // A call whose arguments are the JSON text `body`, sent as it stands.
    nlohmann::json call_text(const std::string& command, std::string body,
                             std::chrono::seconds timeout = std::chrono::seconds(120)) const {
        http::Request request(http::Method::Post, origin_ + "/ipc/" + command);
        request.header("Authorization", "Bearer " + token_);
        request.set_body(std::move(body), "application/json");
        request.timeout = timeout;
        auto response = http::perform(request);
        if (!response)
            throw std::runtime_error(response.error().display() + "\n" +
                                     child_->stderr_text(std::chrono::seconds(5)));
        return nlohmann::json::parse(response->body);
    }

    // "<page>.<load id>" of a new load of the page `page` in this run of the program, as a browser's would
    // be: the program's bridge script asked for, as a page load asks for it.
    std::string page_load(std::string_view page = "page-a") const {
        auto response = http::perform(http::Request(http::Method::Get, origin_ + "/__nuvra/bridge.js"));
        if (!response) throw std::runtime_error("no bridge script: " + response.error().display());
        return page_load_in(response->body, page);
    }

    // The name under which a page calls `command` under its claim on `task`, held by `generation`.
    static std::string under_claim(std::string_view command, std::string_view task, std::int64_t generation) {
        const nlohmann::json claims = nlohmann::json::array({{{"taskId", task}, {"generation", generation}}});
        return std::string(command) + "?claims=" + http::percent_encode(claims.dump());
    }
    nlohmann::json call_under(std::string_view command, std::string_view task, std::int64_t generation,
                              const nlohmann::json& args = nlohmann::json::object()) const {
        return call(under_claim(command, task, generation), args);
    }

    // Registers a new account with the password "correct horse" through the program; the call's answer.
    nlohmann::json register_account(std::string_view email) const {
        return call("cloud_register", {{"request",
                                        {{"email", email},
                                         {"password", "correct horse"},
                                         {"name", nullptr},
                                         {"agreementAccepted", true},
                                         {"agreementVersion", "2026-08-v2"}}}});
    }

    pid_t pid() const { return child_->pid(); }

    // Runs `command` in the user and mount namespaces of a program started under "unshare -Urm" (a mount
    // there is seen by the program alone); nothing when it succeeded, else why it failed.
    std::optional<std::string> in_its_namespaces(std::vector<std::string> command) const {
        std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid()),
                                      "-U",      "-m", "--preserve-credentials"};
        argv.insert(argv.end(), command.begin(), command.end());
        auto ran = process::run(std::move(argv));
        if (!ran) return ran.error().display();
        if (!ran->status.success()) return ran->stderr_text;
        return std::nullopt;
    }
    // The most memory the program has held so far, in bytes (VmHWM).
    std::uint64_t peak_memory() const { return status_bytes("VmHWM:"); }
    // The memory the program holds now, in bytes (VmRSS).
    std::uint64_t memory() const { return status_bytes("VmRSS:"); }
    // Starts the peak afresh from what the program holds now.
    void reset_peak_memory() const {
        std::ofstream("/proc/" + std::to_string(child_->pid()) + "/clear_refs") << "5";
    }
    // "http://127.0.0.1:<port>", and the token the program's calls carry.
    const std::string& origin() const { return origin_; }
    const std::string& token() const { return token_; }

    // What the program wrote to standard error so far (the opener's "[opener] …" lines among it).
    std::string log() const { return child_->stderr_text(); }
    // Whether `text` shows in it within `within`: a line the program wrote just before it answered a call
    // may not have been read from its pipe yet when the answer arrives.
    bool logged(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (log().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // SIGKILL, as a crash or a power cut would end the program, and its exit reaped.
    void kill_now() {
        ::kill(child_->pid(), SIGKILL);
        (void)child_->wait(std::chrono::seconds(30));
    }

    // SIGTERM, then up to `patience` for the program to end by itself; nothing when it did not.
    std::optional<process::ExitStatus> terminate(std::chrono::milliseconds patience) {
        ::kill(child_->pid(), SIGTERM);
        return wait(patience);
    }

    // Up to `patience` for the program to end (told to some other way); nothing when it did not.
    std::optional<process::ExitStatus> wait(std::chrono::milliseconds patience) {
        auto status = child_->wait(patience);
        if (!status) return std::nullopt;
        return *status;
    }

  private:
    std::uint64_t status_bytes(std::string_view key) const { return test::status_bytes(child_->pid(), key); }

    std::unique_ptr<process::Child> child_;
    std::string origin_;
    std::string token_;
};

}  // namespace nuvra::test
