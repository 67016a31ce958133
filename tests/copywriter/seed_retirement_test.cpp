// Retiring the built-in copywriter when it has no activity and a copy of it has: which experts count,
// what the retirement removes, what it leaves alone, and where a failure stops it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channels/channel_connector.hpp"
#include "experts/copywriter/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/store_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "tools/grants.hpp"
#include "tools/memory_fixture.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kCommand = "retire_empty_copywriter_seed_duplicate";

class CopywriterSeedRetirement : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ::unsetenv(test::SidecarFault::kName);
        register_copywriter_commands(table);
        auto created =
            MemoryPluginService::create(dir_.path() / "modules", NUVRA_TEST_RESOURCE_DIR, dir_.path() / "memory");
        ASSERT_TRUE(created) << created.error().display();
        memory = *created;
        state.manage(std::make_shared<ChannelConnectorService>(std::make_shared<MemoryCredentialStore>()));
        state.manage(memory);
        state.manage(store);
    }
    void TearDown() override { ::unsetenv(test::SidecarFault::kName); }

    // An expert created one millisecond after the one before, with its default grants.
    void add(const std::string& id, const std::string& lifecycle = "active") {
        clock.advance(1ms);
        ASSERT_TRUE(expert_rows::upsert_expert(*store, {id, "文案", "copywriter", "描述", "文", "ready", lifecycle}));
        ASSERT_TRUE(grants::seed_released_expert_tool_grants(*store, id));
    }
    // One audit row: the cheapest activity an expert can own.
    void busy(const std::string& id, const std::string& call = "") {
        ASSERT_TRUE(exec("INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, "
                         "contract_version, input_json, execution_mode, status, created_at_ms) "
                         "VALUES('call-' || ?1 || ?2, 't', 's', 'u', ?1, 'tool', '1', '1', '{}', 'auto', 'completed', 0)",
                         id, call));
    }
    std::string lifecycle(const std::string& id) { return value("SELECT lifecycle FROM experts WHERE id=?1", id); }
    std::string grants_of(const std::string& id) {
        return value("SELECT count(*) FROM expert_tool_grants WHERE expert_id=?1", id);
    }

    std::string retire() { return test::dispatch(dispatcher, std::string(kCommand), Json::object()); }

    std::shared_ptr<MemoryPluginService> memory;
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{1, 1};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(CopywriterSeedRetirement, AnUnusedSeedGoesWhenACopyIsInUse) {
    add("copywriter");
    add("copywriter-a");
    ASSERT_TRUE(memory->remember_exchange("u", "copywriter", "帮我写一条抖音美妆口播脚本", "好的，先写开头。"));
    ASSERT_NE(memory->list("u", "copywriter")->dump().find("美妆口播"), std::string::npos);
    EXPECT_EQ(retire(), "null");  // the copy has no activity yet
    EXPECT_EQ(lifecycle("copywriter"), "active");

    busy("copywriter-a");
    EXPECT_EQ(retire(), "\"copywriter-a\"");
    EXPECT_EQ(lifecycle("copywriter"), "deleted");
    EXPECT_EQ(grants_of("copywriter"), "0");
    EXPECT_EQ(memory->list("u", "copywriter")->dump().find("美妆口播"), std::string::npos);
    // The copy keeps everything.
    EXPECT_EQ(lifecycle("copywriter-a"), "active");
    EXPECT_NE(grants_of("copywriter-a"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM tool_calls WHERE expert_id='copywriter-a'"), "1");

    // Nothing is left to retire.
    EXPECT_EQ(retire(), "null");
}

TEST_F(CopywriterSeedRetirement, ASeedWithAnyActivityStays) {
    add("copywriter");
    add("copywriter-a");
    busy("copywriter-a");
    ASSERT_TRUE(conversation_store::create_conversation(*store, {"c-seed", "copywriter", "t", 0, 0, false}));
    const std::pair<std::string, std::string> activities[] = {
        {"messages", "INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                     "VALUES('m1', 'c-seed', 'user', 'text', '', 'sent', 0)"},
        {"tasks", "INSERT INTO tasks(id, conversation_id, expert_id, title, status, created_at_ms, updated_at_ms) "
                  "VALUES('t1', 'c-seed', 'copywriter', 't', 'queued', 0, 0)"},
        {"tool_calls", "INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, "
                       "contract_version, input_json, execution_mode, status, created_at_ms) "
                       "VALUES('call', 't', 's', 'u', 'copywriter', 'tool', '1', '1', '{}', 'auto', 'ready', 0)"},
        {"visual_work_states",
         "INSERT INTO visual_work_states(user_id, expert_id, conversation_id, kind, task_id, anchor_message_id, "
         "payload_json, created_at_ms, updated_at_ms) VALUES('u', 'copywriter', 'c-seed', 'clarification', 't', 'm', "
         "'{}', 0, 0)"},
        {"channel_bot_bindings",
         "INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, created_at_ms, "
         "updated_at_ms) VALUES('copywriter', 'feishu', 'bot', 'Bot', 'connected', 0, 0)"},
        {"channel_message_deliveries",
         "INSERT INTO channel_message_deliveries(delivery_id, expert_id, status, created_at_ms, updated_at_ms) "
         "VALUES('d1', 'copywriter', 'processing', 0, 0)"},
    };
    for (const auto& [table_name, insert] : activities) {
        ASSERT_TRUE(exec(insert)) << table_name;
        EXPECT_EQ(retire(), "null") << table_name;
        EXPECT_EQ(lifecycle("copywriter"), "active") << table_name;
        const std::string owner = table_name == "messages" ? "conversation_id='c-seed'" : "expert_id='copywriter'";
        ASSERT_TRUE(exec("DELETE FROM " + table_name + " WHERE " + owner));
    }
    EXPECT_EQ(retire(), "\"copywriter-a\"");
}

TEST_F(CopywriterSeedRetirement, WhichExpertsCountAsSeedAndCopies) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> experts;  // id, lifecycle, in creation order
        std::vector<std::string> busy;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"no seed", {{"copywriter-a", "active"}}, {"copywriter-a"}, "null"},
        {"the seed is already deleted", {{"copywriter", "deleted"}, {"copywriter-a", "active"}}, {"copywriter-a"}, "null"},
        {"an archived seed still goes", {{"copywriter", "archived"}, {"copywriter-a", "active"}}, {"copywriter-a"},
         "\"copywriter-a\""},
        {"an archived copy in use counts", {{"copywriter", "active"}, {"copywriter-a", "archived"}}, {"copywriter-a"},
         "\"copywriter-a\""},
        {"a deleted copy does not", {{"copywriter", "active"}, {"copywriter-a", "deleted"}}, {"copywriter-a"}, "null"},
        {"the first copy in use, in creation order",
         {{"copywriter", "active"}, {"copywriter-z", "active"}, {"copywriter-b", "active"}, {"copywriter-a", "active"}},
         {"copywriter-b", "copywriter-a"},
         "\"copywriter-b\""},
        {"only a hyphen makes a copy", {{"copywriter", "active"}, {"copywriterx", "active"}, {"copywriter_a", "active"}},
         {"copywriterx", "copywriter_a"}, "null"},
        {"the bare prefix is a copy", {{"copywriter", "active"}, {"copywriter-", "active"}}, {"copywriter-"},
         "\"copywriter-\""},
        {"another expert in use", {{"copywriter", "active"}, {"manager", "active"}}, {"manager"}, "null"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(exec("DELETE FROM tool_calls"));
        ASSERT_TRUE(exec("DELETE FROM expert_tool_grants"));
        ASSERT_TRUE(exec("DELETE FROM experts"));
        for (const auto& [id, life] : c.experts) add(id, life);
        for (const std::string& id : c.busy) busy(id);
        EXPECT_EQ(retire(), c.answer) << c.name;
        const bool retired = c.answer != "null";
        for (const auto& [id, life] : c.experts)
            EXPECT_EQ(lifecycle(id), id == "copywriter" && retired ? "deleted" : life) << c.name << ": " << id;
    }
}

TEST_F(CopywriterSeedRetirement, ACopyWhoseActivityCannotBeReadIsPassedOver) {
    add("copywriter");
    // An id the store refuses to query: longer than 128 bytes.
    const std::string unreadable = "copywriter-" + std::string(130, 'x');
    clock.advance(1ms);
    ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, lifecycle, created_at_ms, "
                     "updated_at_ms) VALUES(?1, 'n', 'r', 'd', 'a', 'ready', 'active', ?2, ?2)",
                     unreadable, clock::now_ms()));
    busy(unreadable);
    EXPECT_EQ(retire(), "null");
    add("copywriter-b");
    busy("copywriter-b");
    EXPECT_EQ(retire(), "\"copywriter-b\"");
}

// The seed is deleted before its memories are cleared: a failure there is answered, and the seed stays
// deleted.
TEST_F(CopywriterSeedRetirement, AMemoryFailureComesAfterTheSeedIsDeleted) {
    add("copywriter");
    add("copywriter-a");
    busy("copywriter-a");
    const test::SidecarFault fault("die-twice");
    const std::string answer = retire();
    EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    EXPECT_EQ(answer.substr(7), memory->clear_agent("copywriter").error().display());
    EXPECT_EQ(lifecycle("copywriter"), "deleted");
    EXPECT_EQ(grants_of("copywriter"), "0");
}

// A write for the seed that arrives just as the retirement has found the seed unused lands after the
// deletion and is refused: it is never answered ok and then deleted with the seed.
TEST_F(CopywriterSeedRetirement, AWriteForTheSeedDuringTheCheckIsRefusedNotLost) {
    add("copywriter");
    add("copywriter-a");
    busy("copywriter-a");
    struct Case {
        const char* name;
        std::function<StoreResult<void>()> write;
        std::string answer;
    };
    const Case cases[] = {
        {"the first message in the seed's empty conversation",
         [&] {
             return conversation_store::append_message(
                 *store, {"m1", "c-seed", "user", "text", "写一条口播", "sent", std::nullopt, 1, {}});
         },
         "conversation not found: c-seed"},
        {"a new conversation",
         [&] { return conversation_store::create_conversation(*store, {"c-new", "copywriter", "t", 0, 0, false}); },
         "expert not found: copywriter"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(exec("UPDATE experts SET lifecycle='active' WHERE id='copywriter'"));
        ASSERT_TRUE(conversation_store::create_conversation(*store, {"c-seed", "copywriter", "t", 0, 0, false}));
        std::optional<StoreResult<void>> written;
        // Fires when the seed's activity has been read.
        test::StatementHook hook(*store, "c.expert_id = 'copywriter' ", [&] { written = c.write(); });
        EXPECT_EQ(retire(), "\"copywriter-a\"") << c.name;
        hook.finish();
        ASSERT_TRUE(written) << c.name;
        EXPECT_EQ(*written ? "ok" : written->error().display(), c.answer) << c.name;
        EXPECT_EQ(lifecycle("copywriter"), "deleted") << c.name;
        EXPECT_EQ(value("SELECT count(*) FROM conversations WHERE expert_id='copywriter'"), "0") << c.name;
        EXPECT_EQ(value("SELECT count(*) FROM messages"), "0") << c.name;
    }
}

}  // namespace
}  // namespace nuvra
