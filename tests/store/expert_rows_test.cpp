#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/channel_binding_rows.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/row_mapping.hpp"
#include "store_fixture.hpp"

namespace nuvra {
namespace {

using namespace std::chrono_literals;

ExpertRecord expert(std::string id, std::string lifecycle = "active") {
    return ExpertRecord{std::move(id), "店长", "运营", "描述", "店", "ready", std::move(lifecycle)};
}

class ExpertRowsTest : public test::StoreTest {
protected:
    void save(const ExpertRecord& record) {
        auto saved = expert_rows::upsert_expert(*store, record);
        ASSERT_TRUE(saved) << saved.error().display();
    }

    std::string error_of(const StoreResult<void>& result) { return result ? "(succeeded)" : result.error().display(); }

    std::string lifecycle(const std::string& id) { return value("SELECT lifecycle FROM experts WHERE id=?1", id); }

    // What a grant, mode and binding written for `id` look like, whatever its lifecycle.
    void add_tool_state(const std::string& id) {
        ASSERT_TRUE(exec("INSERT INTO expert_tool_grants(expert_id, tool_id, granted_by_user_id, enabled, "
                         "updated_at_ms) VALUES(?1, 'system.status', 'u', 1, 0)",
                         id));
        ASSERT_TRUE(exec("INSERT INTO expert_execution_modes(expert_id, mode, updated_at_ms) VALUES(?1, 'auto', 0)", id));
        ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                         "created_at_ms, updated_at_ms) VALUES(?1, 'wecom', 'bot-' || ?1, 'Bot', 'connected', 0, 0)",
                         id));
    }

    std::string tool_state_count(const std::string& id) {
        return value("SELECT (SELECT count(*) FROM expert_tool_grants WHERE expert_id=?1) || '/' || "
                     "(SELECT count(*) FROM expert_execution_modes WHERE expert_id=?1) || '/' || "
                     "(SELECT count(*) FROM channel_bot_bindings WHERE expert_id=?1)",
                     id);
    }
};

TEST_F(ExpertRowsTest, ListsEveryLifecycleOldestFirstThenById) {
    EXPECT_TRUE(expert_rows::list_experts(*store).value().empty());
    save(expert("b"));
    save(expert("a", "archived"));
    clock.advance(1ms);
    save(expert("0", "deleted"));
    auto listed = expert_rows::list_experts(*store);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<ExpertRecord>{expert("a", "archived"), expert("b"), expert("0", "deleted")}));
}

TEST_F(ExpertRowsTest, SavingAnExistingExpertKeepsItsLifecycleAndCreationTime) {
    save(expert("e1"));
    const std::string created = value("SELECT created_at_ms FROM experts");
    clock.advance(5ms);
    save(ExpertRecord{"e1", "新名", "新角色", "", "", "busy", "archived"});
    EXPECT_EQ(rows("SELECT name, role, description, avatar_label, status, lifecycle, created_at_ms, updated_at_ms "
                   "FROM experts"),
              (test::Rows{{"新名", "新角色", "", "", "busy", "active", created, std::to_string(clock.now_ms())}}));

    save(expert("tomb", "deleted"));
    EXPECT_EQ(lifecycle("tomb"), "deleted");
    save(expert("tomb"));
    EXPECT_EQ(lifecycle("tomb"), "deleted");

    ExpertRecord blank = expert("e2");
    blank.name = "   ";
    EXPECT_EQ(error_of(expert_rows::upsert_expert(*store, blank)), "invalid task: invalid expert record");
    EXPECT_EQ(value("SELECT count(*) FROM experts WHERE id='e2'"), "0");

    EXPECT_EQ(expert_rows::expert_lifecycle(*store, "tomb").value(), "deleted");
    EXPECT_EQ(expert_rows::expert_lifecycle(*store, "nobody").value(), std::nullopt);
}

TEST_F(ExpertRowsTest, ArchiveAndRestore) {
    save(expert("e1"));
    ASSERT_TRUE(expert_rows::set_expert_archived(*store, "e1", true));
    EXPECT_EQ(lifecycle("e1"), "archived");
    clock.advance(1ms);
    ASSERT_TRUE(expert_rows::set_expert_archived(*store, "e1", true));
    EXPECT_EQ(value("SELECT updated_at_ms FROM experts"), std::to_string(clock.now_ms()));
    ASSERT_TRUE(expert_rows::set_expert_archived(*store, "e1", false));
    ASSERT_TRUE(expert_rows::set_expert_archived(*store, "e1", false));
    EXPECT_EQ(lifecycle("e1"), "active");

    save(expert("gone", "deleted"));
    for (bool archived : {true, false}) {
        EXPECT_EQ(error_of(expert_rows::set_expert_archived(*store, "gone", archived)), "expert not found: gone");
        EXPECT_EQ(error_of(expert_rows::set_expert_archived(*store, "nobody", archived)), "expert not found: nobody");
    }
    EXPECT_EQ(lifecycle("gone"), "deleted");
}

TEST_F(ExpertRowsTest, IdOnlyOperationsCheckTheIdFirst) {
    for (const std::string& id : {std::string("a b"), std::string("a:b"), std::string("专家"), std::string(129, 'a'),
                                  std::string()}) {
        const std::string refused = "invalid task: invalid expert id";
        EXPECT_EQ(error_of(expert_rows::set_expert_archived(*store, id, false)), refused) << id;
        EXPECT_EQ(error_of(expert_rows::delete_expert_state(*store, id)), refused) << id;
        EXPECT_EQ(error_of(expert_rows::purge_deleted_expert_tool_state(*store, id)), refused) << id;
        auto activity = expert_rows::expert_has_owned_activity(*store, id);
        ASSERT_FALSE(activity);
        EXPECT_EQ(activity.error().display(), refused) << id;
    }
}

// Everything an expert can own, one row of each, keyed by the expert's id; and what the deletion
// leaves of it.
class ExpertDeletionTest : public ExpertRowsTest {
protected:
    void seed(const std::string& x) {
        save(expert(x));
        ASSERT_TRUE(conversation_store::create_conversation(*store, {"c-" + x, x, "t", 0, 0, false}));
        MessageRecord message{"m-" + x, "c-" + x, "user", "video", "", "sent", std::nullopt, 1, {}};
        AttachmentRecord video;
        video.id = "a-" + x;
        video.kind = "video";
        video.name = "v.mp4";
        video.mime_type = "video/mp4";
        video.cache_state = "downloading";
        video.download_status = "downloading";
        video.load_policy = "full_on_demand";
        message.attachments.push_back(video);
        ASSERT_TRUE(conversation_store::append_message(*store, message));
        add_tool_state(x);
        for (std::string_view sql : {
                 "INSERT INTO tasks(id, conversation_id, expert_id, title, status, created_at_ms, updated_at_ms) "
                 "VALUES('t-' || ?1, 'c-' || ?1, ?1, 't', 'queued', 0, 0)",
                 "INSERT INTO task_steps(id, task_id, step_order, title, status) VALUES('s-' || ?1, 't-' || ?1, 0, 's', 'queued')",
                 "INSERT INTO task_events(task_id, entity_type, entity_id, event_type, to_status, created_at_ms) "
                 "VALUES('t-' || ?1, 'task', 't-' || ?1, 'created', 'queued', 0)",
                 "INSERT INTO canvas_job_links(local_task_id, client_task_id, job_id, intent, status, input_json, "
                 "created_at_ms, updated_at_ms) VALUES('t-' || ?1, 'client-' || ?1, 'job-' || ?1, 'i', 'queued', '{}', 0, 0)",
                 "INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, "
                 "contract_version, input_json, execution_mode, status, created_at_ms) "
                 "VALUES('call-' || ?1, 't-' || ?1, 's-' || ?1, 'u', ?1, 'tool', '1', '1', '{}', 'auto', 'succeeded', 0)",
                 "INSERT INTO channel_message_deliveries(delivery_id, expert_id, status, response_text, created_at_ms, "
                 "updated_at_ms) VALUES('d-' || ?1, ?1, 'failed', 'r', 0, 0)",
                 "INSERT INTO channel_delivery_assets(expert_id, delivery_id, attachments_json) VALUES(?1, 'd-' || ?1, '[]')",
                 "INSERT INTO channel_event_journal(expert_id, generation, event_type, payload_json, state, "
                 "created_at_ms) VALUES(?1, 1, 'message', '{}', 'pending', 0)",
                 "INSERT INTO video_downloads(attachment_id, source_url, part_path, status, created_at_ms, "
                 "updated_at_ms) VALUES('a-' || ?1, 'https://x/v', '/p', 'paused', 0, 0)",
                 "INSERT INTO visual_work_states(user_id, expert_id, conversation_id, kind, task_id, "
                 "anchor_message_id, payload_json, created_at_ms, updated_at_ms) "
                 "VALUES('u', ?1, 'c-' || ?1, 'clarification', 't-' || ?1, 'm-' || ?1, '{}', 0, 0)",
                 "INSERT INTO experience_candidates(task_id, user_id, expert_id, employee_role, source_case_id, "
                 "draft_json, occurred_at_ms, created_at_ms, updated_at_ms) "
                 "VALUES('t-' || ?1, 'u', ?1, 'legal', 'case-' || ?1, '{}', 0, 0, 0)",
                 "INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, cache_state, "
                 "download_status, load_policy, created_at_ms) "
                 "VALUES('loose-' || ?1, NULL, 'file', 'f', 'm', 0, 'cached', 'complete', 'preview', 0)",
                 "INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                 "last_accessed_at_ms) VALUES('sha-' || ?1, 'video', '/cache/' || ?1, 1, 0, 0)",
             }) {
            ASSERT_TRUE(exec(sql, x)) << sql;
        }
    }

    // How many rows of each table belong to `x`, in a fixed table order.
    std::string owned(const std::string& x) {
        static constexpr std::string_view kCounts[] = {
            "SELECT count(*) FROM canvas_job_links WHERE local_task_id = 't-' || ?1",
            "SELECT count(*) FROM tasks WHERE expert_id = ?1",
            "SELECT count(*) FROM task_steps WHERE task_id = 't-' || ?1",
            "SELECT count(*) FROM task_events WHERE task_id = 't-' || ?1",
            "SELECT count(*) FROM tool_calls WHERE expert_id = ?1",
            "SELECT count(*) FROM expert_tool_grants WHERE expert_id = ?1",
            "SELECT count(*) FROM expert_execution_modes WHERE expert_id = ?1",
            "SELECT count(*) FROM channel_bot_bindings WHERE expert_id = ?1",
            "SELECT count(*) FROM channel_message_deliveries WHERE expert_id = ?1",
            "SELECT count(*) FROM channel_delivery_assets WHERE delivery_id = 'd-' || ?1",
            "SELECT count(*) FROM channel_event_journal WHERE expert_id = ?1",
            "SELECT count(*) FROM conversations WHERE expert_id = ?1",
            "SELECT count(*) FROM messages WHERE id = 'm-' || ?1",
            "SELECT count(*) FROM attachments WHERE id = 'a-' || ?1",
            "SELECT count(*) FROM video_downloads WHERE attachment_id = 'a-' || ?1",
            "SELECT count(*) FROM visual_work_states WHERE expert_id = ?1",
            // What stays.
            "SELECT count(*) FROM experience_candidates WHERE expert_id = ?1",
            "SELECT count(*) FROM attachments WHERE id = 'loose-' || ?1",
            "SELECT count(*) FROM cache_entries WHERE content_sha256 = 'sha-' || ?1",
        };
        std::string counts;
        for (std::string_view sql : kCounts) counts += value(sql, x);
        return counts;
    }
};

TEST_F(ExpertDeletionTest, ClearsWhatTheExpertOwnsAndKeepsItsTombstone) {
    seed("e1");
    seed("e2");
    const std::string everything(19, '1');
    ASSERT_EQ(owned("e1"), everything);
    const std::string created = value("SELECT created_at_ms FROM experts WHERE id='e1'");
    clock.advance(7ms);

    ASSERT_TRUE(expert_rows::delete_expert_state(*store, "e1"));
    EXPECT_EQ(owned("e1"), std::string(16, '0') + "111");
    EXPECT_EQ(owned("e2"), everything);
    EXPECT_EQ(rows("SELECT name, lifecycle, created_at_ms, updated_at_ms FROM experts WHERE id='e1'"),
              (test::Rows{{"店长", "deleted", created, std::to_string(clock.now_ms())}}));
    EXPECT_EQ(conversation_store::list_conversations(*store, "e1", std::nullopt, std::nullopt).value().items.size(), 0U);

    ASSERT_TRUE(expert_rows::delete_expert_state(*store, "e1"));
    EXPECT_EQ(lifecycle("e1"), "deleted");
}

TEST_F(ExpertDeletionTest, AnUnknownExpertDeletesNothing) {
    seed("e1");
    ASSERT_TRUE(exec("UPDATE tasks SET expert_id = 'ghost'"));
    ASSERT_TRUE(exec("UPDATE tool_calls SET expert_id = 'ghost'"));
    EXPECT_EQ(error_of(expert_rows::delete_expert_state(*store, "ghost")), "expert not found: ghost");
    EXPECT_EQ(value("SELECT count(*) FROM tasks"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM canvas_job_links"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM tool_calls"), "1");
}

TEST_F(ExpertRowsTest, OwnedActivity) {
    save(expert("e1"));
    add_tool_state("e1");
    ASSERT_TRUE(exec("DELETE FROM channel_bot_bindings"));
    ASSERT_TRUE(conversation_store::create_conversation(*store, {"c1", "e1", "t", 0, 0, false}));
    EXPECT_FALSE(expert_rows::expert_has_owned_activity(*store, "e1").value());

    const std::string sources[] = {
        "INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
        "VALUES('m1', 'c1', 'user', 'text', '', 'sent', 0)",
        "INSERT INTO tasks(id, conversation_id, expert_id, title, status, created_at_ms, updated_at_ms) "
        "VALUES('t1', 'c1', 'e1', 't', 'queued', 0, 0)",
        "INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, "
        "contract_version, input_json, execution_mode, status, created_at_ms) "
        "VALUES('call', 't', 's', 'u', 'e1', 'tool', '1', '1', '{}', 'auto', 'ready', 0)",
        "INSERT INTO visual_work_states(user_id, expert_id, conversation_id, kind, task_id, anchor_message_id, "
        "payload_json, created_at_ms, updated_at_ms) VALUES('u', 'e1', 'c1', 'clarification', 't', 'm', '{}', 0, 0)",
        "INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, created_at_ms, "
        "updated_at_ms) VALUES('e1', 'feishu', 'bot', 'Bot', 'connected', 0, 0)",
        "INSERT INTO channel_message_deliveries(delivery_id, expert_id, status, created_at_ms, updated_at_ms) "
        "VALUES('d1', 'e1', 'processing', 0, 0)",
    };
    const std::string tables[] = {"messages", "tasks", "tool_calls", "visual_work_states", "channel_bot_bindings",
                                  "channel_message_deliveries"};
    for (std::size_t i = 0; i < std::size(sources); ++i) {
        ASSERT_TRUE(exec(sources[i])) << sources[i];
        EXPECT_TRUE(expert_rows::expert_has_owned_activity(*store, "e1").value()) << tables[i];
        ASSERT_TRUE(exec("DELETE FROM " + tables[i]));
    }
    EXPECT_FALSE(expert_rows::expert_has_owned_activity(*store, "e1").value());
}

TEST_F(ExpertRowsTest, PurgeAndStartUpPassTouchOnlyDeletedExperts) {
    save(expert("active"));
    save(expert("archived", "archived"));
    save(expert("gone"));
    ASSERT_TRUE(expert_rows::delete_expert_state(*store, "gone"));
    for (const std::string id : {"active", "archived", "gone"}) add_tool_state(id);

    ASSERT_TRUE(expert_rows::purge_deleted_expert_tool_state(*store, "active"));
    ASSERT_TRUE(expert_rows::purge_deleted_expert_tool_state(*store, "nobody"));
    EXPECT_EQ(tool_state_count("active"), "1/1/1");
    ASSERT_TRUE(expert_rows::purge_deleted_expert_tool_state(*store, "gone"));
    EXPECT_EQ(tool_state_count("gone"), "0/0/0");

    add_tool_state("gone");
    ASSERT_TRUE(expert_rows::settle_experts_at_startup(*store));
    EXPECT_EQ(tool_state_count("gone"), "0/0/0");
    // The experts that are not deleted keep their state and receive their template's default grants.
    EXPECT_EQ(tool_state_count("active"), "13/1/1");
    EXPECT_EQ(tool_state_count("archived"), "13/1/1");
}

TEST_F(ExpertRowsTest, ChannelBindingsAreReadWhateverTheLifecycle) {
    save(expert("e1", "archived"));
    EXPECT_EQ(channel_binding_rows::channel_binding(*store, "e1").value(), std::nullopt);
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "last_error, created_at_ms, updated_at_ms) VALUES('e1', 'dingtalk', 'bot', '机器人', 'error', "
                     "'x', 5, 6)"));
    auto binding = channel_binding_rows::channel_binding(*store, "e1");
    ASSERT_TRUE(binding) << binding.error().display();
    const ChannelBindingRecord expected{"e1", ChannelKind::Dingtalk, "bot", "机器人", "error", "x", 5, 6};
    EXPECT_EQ(*binding, expected);
    EXPECT_EQ(json_record::to_text(expected),
              R"({"expertId":"e1","channel":"dingtalk","externalBotId":"bot","displayName":"机器人","status":"error",)"
              R"("lastError":"x","createdAtMs":5,"updatedAtMs":6})");

    // The schema keeps other channel texts out; a row of one still maps to a clear error, which comes
    // before a wrong type in a later column.
    for (std::string_view sql : {"SELECT 'e1', 'slack', 'bot', 'Bot', 'connected', NULL, 0, 0",
                                 "SELECT 'e1', 'slack', 7, 'Bot', 'connected', NULL, 0, 'late'"}) {
        auto unknown = store->read([sql](sqlite::Connection& c) -> StoreResult<ChannelBindingRecord> {
            auto stmt = c.prepare(sql);
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            (void)stmt->step();
            return row_mapping::read_row<ChannelBindingRecord>(*stmt);
        });
        ASSERT_FALSE(unknown) << sql;
        EXPECT_EQ(unknown.error().display(), "database error: unknown channel: slack") << sql;
    }
}

}  // namespace
}  // namespace nuvra
