#include <gtest/gtest.h>

#include "experts/store_manager/skill_gate.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {
namespace {

using store_manager_agent::ensure_dou_store_rpa_granted;

constexpr const char* kDouStoreOff = "Nuvra抖店经营已关闭，请在店长技能菜单中启用后重试。";
constexpr const char* kSelectionOff = "Nuvra抖音选品已关闭，请在店长技能菜单中启用后重试。";
constexpr const char* kXiaohongshuOff = "Nuvra小红书数据分析已关闭，请在店长专家技能菜单中启用后重试。";
constexpr const char* kRemoved = "小红书自动发布已移除，请使用桌面素材包手动发布。";

class SkillGateTest : public test::StoreTest {
protected:
    void grant(const std::string& expert, std::string_view skill, bool enabled = true) {
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, expert, skill, "local-user", enabled));
    }

    std::string gate(const std::string& expert, std::string_view operation) {
        auto verdict = ensure_dou_store_rpa_granted(*store, expert, operation);
        return verdict ? std::string("(pass)") : verdict.error();
    }
};

TEST_F(SkillGateTest, OperationTable) {
    grant("all", store_manager_agent::kDouStoreRpaSkill);
    grant("all", store_manager_agent::kDouyinSelectionSkill);
    grant("all", store_manager_agent::kXiaohongshuAnalyticsSkill);
    grant("rpa", store_manager_agent::kDouStoreRpaSkill);
    grant("selection", store_manager_agent::kDouyinSelectionSkill);
    grant("off", store_manager_agent::kDouStoreRpaSkill, false);
    struct Case {
        const char* expert;
        const char* operation;
        const char* expected;
    };
    const Case cases[] = {
        {"all", "collect_dou_store_readonly", "(pass)"},
        {"none", "collect_dou_store_readonly", kDouStoreOff},
        {"off", "collect_dou_store_capability", kDouStoreOff},
        {"none", "collect_dou_store_industry_market", kDouStoreOff},
        {"rpa", "execute_dou_store_write_action", "(pass)"},
        {"selection", "collect_dou_store_selection", kDouStoreOff},
        {"rpa", "collect_dou_store_selection", kSelectionOff},
        {"all", "collect_dou_store_selection", "(pass)"},
        {"rpa", "collect_xiaohongshu_notes", kXiaohongshuOff},
        {"all", "collect_xiaohongshu_notes", "(pass)"},
        {"all", "open_xiaohongshu_creator", kRemoved},
        {"all", "compose_xiaohongshu_plan", kRemoved},
        {"all", "prepare_xiaohongshu_note", kRemoved},
        {"all", "resume_xiaohongshu_note", kRemoved},
        {"all", "publish_xiaohongshu_note", kRemoved},
        {"none", "collect_dou_store_overview", "(pass)"},
        {"none", "open", "(pass)"},
        {"none", "capture_short_video", "(pass)"},
        {"none", "Collect_dou_store_readonly", "(pass)"},  // names are compared exactly
    };
    for (const Case& c : cases) EXPECT_EQ(gate(c.expert, c.operation), c.expected) << c.expert << " " << c.operation;
}

TEST_F(SkillGateTest, StoreFailureAnswersItsText) {
    ASSERT_TRUE(exec("DROP TABLE expert_tool_grants"));
    const std::string text = gate("all", "collect_dou_store_readonly");
    EXPECT_TRUE(text.starts_with("database error: ")) << text;
    EXPECT_EQ(gate("all", "publish_xiaohongshu_note"), kRemoved);  // refused without a lookup
}

}  // namespace
}  // namespace nuvra
