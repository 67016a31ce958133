#pragma once

// The account commands on a table of their own, over a client of the fake server.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/account_commands.hpp"
#include "cloud/session_watch.hpp"
#include "cloud_fixture.hpp"
#include "common/json_record.hpp"
#include "host/opener.hpp"
#include "support/fake_shell.hpp"

namespace nuvra::test {

// Records the addresses it is asked to open; `failure` makes it refuse.
class RecordingLauncher final : public opener::Launcher {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        opened.push_back(url);
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
    std::expected<void, std::string> reveal(const std::vector<std::filesystem::path>&) override { return {}; }

    std::vector<std::string> opened;
    std::optional<std::string> failure;
};

class AccountCommands : public CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        register_cloud_account_commands(table);
        state.manage(client);
        state.manage(watch);
        state.manage(std::static_pointer_cast<opener::Launcher>(launcher));
    }

    void TearDown() override {
        watch->generation.fetch_add(1);  // ends any watcher before the pool drains
        runtime.blocking_pool.shutdown();
    }

    // The reply as compact JSON text, or the error text prefixed with "error: ".
    std::string call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        const auto* entry = table.find(name);
        if (!entry) return "error: no command " + name;
        const ipc::CommandContext ctx{state, shell, runtime, entry->name};
        const ipc::Reply reply = entry->handler(ctx, args);
        return reply ? json_record::dump(*reply) : "error: " + reply.error();
    }

    // The six reads of an account overview, answered by small fixed replies.
    void script_overview() {
        server.set_default("GET", "/api/cloud/teams",
                           FakeReply::json(200, {{"active_scope", {{"team_id", "t-1"}}},
                                                 {"items", {{{"id", "t-1"}, {"name", "One"}}}},
                                                 {"consumption", 1}}));
        server.set_default("GET", "/api/cloud/teams/current", FakeReply::json(200, {{"team", nullptr}}));
        server.set_default("GET", "/api/cloud/me", FakeReply::json(200, {{"user", {{"email", "a@b.c"}}}}));
        server.set_default("GET", "/api/cloud/wallet", FakeReply::json(200, {{"balance", 1}}));
        server.set_default("GET", "/api/cloud/billing/membership", FakeReply::json(200, {{"plan", "free"}}));
        server.set_default("GET", "/api/cloud/usage", FakeReply::json(200, {{"items", nlohmann::json::array()}}));
    }

    static constexpr std::string_view kOverview =
        R"({"consumption":1,"user":{"email":"a@b.c"},"wallet":{"balance":1},"membership":{"plan":"free"},)"
        R"("usage":{"items":[]},"team":{"team":null},"activeScope":{"type":"team","team_id":"t-1","team_name":"One"}})";

    std::optional<std::string> stored_token() {
        auto stored = credentials->get(CloudClient::kCredentialService, CloudClient::kCredentialAccount);
        return stored ? *stored : std::nullopt;
    }

    // The requests that reached `path`.
    std::vector<ReceivedRequest> requests_to(std::string_view path) const {
        std::vector<ReceivedRequest> out;
        for (auto& request : server.requests())
            if (request.path == path) out.push_back(request);
        return out;
    }

    AppState state;
    FakeShell shell;
    ipc::Runtime runtime{1, 4};
    ipc::CommandTable table;
    std::shared_ptr<CloudSessionWatchState> watch = std::make_shared<CloudSessionWatchState>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
};

}  // namespace nuvra::test
