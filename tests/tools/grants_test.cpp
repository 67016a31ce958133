#include <gtest/gtest.h>

#include <optional>

#include "store/expert_rows.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "tools/employee_execution.hpp"
#include "tools/grants.hpp"

namespace nuvra {
namespace {

class GrantsTest : public test::StoreTest {
protected:
    void add_expert(const std::string& id, const std::string& lifecycle) {
        ASSERT_TRUE(exec("INSERT INTO experts (id, name, role, description, avatar_label, status, lifecycle, "
                         "created_at_ms, updated_at_ms) VALUES (?, 'n', 'r', 'd', 'a', 'ready', ?, 0, 0)",
                         id, lifecycle));
    }
};

TEST_F(GrantsTest, SeedingByFamily) {
    struct Case {
        const char* expert;
        std::size_t count;
        const char* family_id;  // one id only the family gets
    };
    const Case cases[] = {
        {"manager", 20, "nuvra.store_manager.dou_store_rpa"},
        {"manager-3", 20, "nuvra.store_manager_route"},
        {"legal-2", 15, "nuvra.knowledge_candidates"},
        {"legalx", 12, nullptr},
        {"finance", 14, "nuvra.finance_route"},
        {"visual", 21, "nuvra.visual.poster"},
        {"copywriter-1", 23, "nuvra.self_media.douyin_hot_topics"},
        {"document", 18, "nuvra.document.presentation"},
        {"documents", 12, nullptr},
        {"someone", 12, nullptr},
    };
    for (const auto& c : cases) {
        auto granted = grants::get_granted_tools(*store, c.expert);
        ASSERT_TRUE(granted) << c.expert << ": " << granted.error();
        EXPECT_EQ(granted->size(), c.count) << c.expert;
        for (const auto& [id, enabled] : granted->items()) EXPECT_EQ(enabled, true) << c.expert << " " << id;
        EXPECT_TRUE(granted->contains("nuvra.web_search")) << c.expert;
        EXPECT_FALSE(granted->contains("system.status")) << c.expert;
        if (c.family_id) {
            EXPECT_TRUE(granted->contains(c.family_id)) << c.expert;
        }
        EXPECT_EQ(value("SELECT COUNT(*) FROM expert_tool_grants WHERE expert_id = ? AND granted_by_user_id = 'system-default'",
                        std::string(c.expert)),
                  std::to_string(c.count));
    }
}

TEST_F(GrantsTest, UserChoiceSurvivesReseeding) {
    ASSERT_TRUE(grants::set_tool_grant(*store, "finance", "nuvra.web_search", false));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(seed_released_expert_tool_grants(*store, "finance"));
        auto granted = grants::get_granted_tools(*store, "finance");
        ASSERT_TRUE(granted);
        EXPECT_EQ((*granted)["nuvra.web_search"], false);
        EXPECT_EQ((*granted)["cloud.chat"], true);
    }
    EXPECT_EQ(value("SELECT granted_by_user_id FROM expert_tool_grants WHERE expert_id = 'finance' AND tool_id = 'nuvra.web_search'"),
              "local-user");

    // A default that was switched off by an older default follows the current one.
    ASSERT_TRUE(tool_rows::ensure_tool_grant(*store, "finance", "data.read", "system-default", false));
    ASSERT_TRUE(seed_released_expert_tool_grants(*store, "finance"));
    EXPECT_EQ(value("SELECT enabled FROM expert_tool_grants WHERE expert_id = 'finance' AND tool_id = 'data.read'"), "1");
}

// A deletion that arrives just as the seeding has read the lifecycle leaves no grant on the deleted expert.
TEST_F(GrantsTest, SeedingThatMeetsADeletionLeavesNoGrantBehind) {
    add_expert("legal-7", "active");
    std::optional<StoreResult<void>> deleted;
    test::StatementHook hook(*store, "SELECT lifecycle FROM experts WHERE id='legal-7'",
                             [&] { deleted = expert_rows::delete_expert_state(*store, "legal-7"); });
    ASSERT_TRUE(seed_released_expert_tool_grants(*store, "legal-7"));
    hook.finish();
    ASSERT_TRUE(deleted && *deleted);
    EXPECT_EQ(value("SELECT lifecycle FROM experts WHERE id = 'legal-7'"), "deleted");
    EXPECT_EQ(value("SELECT COUNT(*) FROM expert_tool_grants WHERE expert_id = 'legal-7'"), "0");
}

TEST_F(GrantsTest, DeletedExpertsAreNotSeeded) {
    add_expert("legal-9", "deleted");
    add_expert("legal-8", "archived");
    ASSERT_TRUE(seed_released_expert_tool_grants(*store, "legal-9"));
    ASSERT_TRUE(seed_released_expert_tool_grants(*store, "legal-8"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM expert_tool_grants WHERE expert_id = 'legal-9'"), "0");
    EXPECT_EQ(value("SELECT COUNT(*) FROM expert_tool_grants WHERE expert_id = 'legal-8'"), "15");
    auto granted = grants::get_granted_tools(*store, "legal-9");
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->empty());
}

TEST_F(GrantsTest, PresentationGrantOnlyForDocumentExperts) {
    const std::string refused = "Nuvra PPT 制作只能授权给文档处理专家。";
    for (const bool enabled : {true, false}) {
        for (const char* expert : {"copywriter", "documentx", "", "legal"})
            EXPECT_EQ(grants::set_tool_grant(*store, expert, "nuvra.document.presentation", enabled),
                      std::unexpected(refused)) << expert;
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM expert_tool_grants"), "0");
    ASSERT_TRUE(grants::set_tool_grant(*store, "document-2", "nuvra.document.presentation", false));
    EXPECT_EQ(rows("SELECT granted_by_user_id, enabled FROM expert_tool_grants"), (test::Rows{{"local-user", "0"}}));

    EXPECT_EQ(grants::set_tool_grant(*store, "", "cloud.chat", true),
              std::unexpected(std::string("invalid task: expert, tool and granting user are required")));
}

TEST_F(GrantsTest, ExecutionModes) {
    EXPECT_EQ(grants::get_execution_mode(*store, "legal"), std::string("auto"));
    ASSERT_TRUE(grants::set_execution_mode(*store, "legal", "confirm"));
    const std::string invalid = "invalid task: expert and valid execution mode are required";
    for (const char* mode : {"Auto", "", " answer"})
        EXPECT_EQ(grants::set_execution_mode(*store, "legal", mode), std::unexpected(invalid)) << mode;
    EXPECT_EQ(grants::set_execution_mode(*store, "", "auto"), std::unexpected(invalid));
    EXPECT_EQ(grants::get_execution_mode(*store, "legal"), std::string("confirm"));
    ASSERT_TRUE(grants::set_execution_mode(*store, "legal", "answer"));
    EXPECT_EQ(grants::get_execution_mode(*store, "legal"), std::string("answer"));
}

// --- the execution envelope

std::optional<std::string> check(const std::string& text) {
    auto envelope = json_record::from_text<EmployeeExecutionEnvelope>(text);
    if (!envelope) return "reader: " + envelope.error();
    return envelope->validate();
}

std::string envelope_json(const std::string& overrides_and_extra) {
    auto base = nlohmann::json::parse(R"({"accountId": "acc", "expertId": "manager-1", "template": "store_manager",
        "conversationId": "c", "taskId": "channel-1", "entryPoint": "feishu", "prompt": "hi"})");
    base.merge_patch(nlohmann::json::parse(overrides_and_extra));
    return base.dump();
}

std::string array_of(std::size_t n) { return nlohmann::json(std::vector<int>(n, 0)).dump(); }

TEST(EmployeeExecution, BoundaryTable) {
    struct Case {
        std::string patch;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"{}", std::nullopt},
        {R"({"unknownKey": 1})", std::nullopt},
        {R"({"accountId": "   ", "expertId": "", "taskId": " "})", "account_id不能为空。"},
        {R"({"expertId": "\u3000"})", "expert_id不能为空。"},
        {R"({"conversationId": "\n"})", "conversation_id不能为空。"},
        {R"({"taskId": ""})", "task_id不能为空。"},
        {R"({"prompt": "  "})", "消息正文和附件不能同时为空。"},
        {R"({"prompt": " ", "attachments": [{"name": "a.png"}]})", std::nullopt},
        {R"({"history": )" + array_of(100) + R"(, "attachments": )" + array_of(10) + "}", std::nullopt},
        {R"({"history": )" + array_of(101) + "}", "会话历史超过100条，请先整理上下文。"},
        {R"({"attachments": )" + array_of(11) + "}", "附件超过10份，请减少附件后重试。"},
        {R"({"history": )" + array_of(101) + R"(, "attachments": )" + array_of(11) + "}",
         "会话历史超过100条，请先整理上下文。"},
        {R"({"template": "visual", "entryPoint": "desktop"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check(envelope_json(c.patch)), c.answer) << c.patch;

    for (const char* refused : {R"({"template": "manager"})", R"({"entryPoint": "slack"})", R"({"prompt": null})",
                                R"({"history": 1})"}) {
        const auto answer = check(envelope_json(refused));
        ASSERT_TRUE(answer) << refused;
        EXPECT_TRUE(answer->starts_with("reader: ")) << refused << ": " << *answer;
    }
    EXPECT_TRUE(check(R"({"accountId":"a","accountId":"b","expertId":"e","template":"legal","conversationId":"c",
        "taskId":"t","entryPoint":"wecom","prompt":"p"})")->starts_with("reader: duplicate field"));
}

}  // namespace
}  // namespace nuvra
