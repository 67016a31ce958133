#pragma once

// The copywriter's commands in-process: the real access gate on a temporary store, the cloud client
// against the fake server, a fake shell with a desktop of its own, and a data root's workspaces.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "core/app_paths.hpp"
#include "experts/copywriter/commands.hpp"
#include "experts/copywriter/douyin_hot_topics.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/fake_shell.hpp"

namespace nuvra::test {

// One `tool_calls` row.
struct Audit {
    std::string call_id, status, error_code, input_json, output_json;
};

class CopywriterCommandTest : public CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in("tok-C");
        auto opened = TaskStore::open(store_dir.path() / "data" / "nuvra.db");
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::move(*opened);
        ASSERT_TRUE(registry->register_tool(douyin_hot_topics::definition()));
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, douyin_hot_topics::kToolId, "local-user", true));
        paths = std::make_shared<AppPaths>(AppPaths::from_root(home.make_data_root()));
        ASSERT_TRUE(paths->ensure());
        state.manage(client);
        state.manage(store);
        state.manage(registry);
        state.manage(paths);
        register_copywriter_commands(table);
    }

    void TearDown() override { runtime.blocking_pool.shutdown(); }

    // The reply as compact JSON text, or the error text prefixed with "error: ".
    std::string call(const std::string& name, const nlohmann::json& args) {
        const auto* entry = table.find(name);
        if (!entry) return "error: no command " + name;
        const ipc::CommandContext ctx{state, shell, runtime, entry->name};
        const ipc::Reply reply = entry->handler(ctx, args);
        return reply ? json_record::dump(*reply) : "error: " + reply.error();
    }

    std::vector<Audit> audits() {
        auto rows = store->read([](sqlite::Connection& c) -> StoreResult<Rows> {
            auto stmt = c.prepare(
                "SELECT call_id, status, IFNULL(error_code, ''), input_json, IFNULL(output_json, '') "
                "FROM tool_calls ORDER BY created_at_ms, rowid");
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            auto collected = collect_rows(*stmt);
            if (!collected) return std::unexpected(TaskStoreError(collected.error()));
            return std::move(*collected);
        });
        EXPECT_TRUE(rows);
        std::vector<Audit> out;
        if (rows)
            for (const auto& row : *rows) out.push_back({row[0], row[1], row[2], row[3], row[4]});
        return out;
    }

    static constexpr std::string_view kExpert = "copywriter";

    TempDir store_dir;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<AppPaths> paths;
    AppState state;
    FakeShell shell;
    ipc::Runtime runtime{4, 4};
    ipc::CommandTable table;
};

}  // namespace nuvra::test
