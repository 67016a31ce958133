#include <gtest/gtest.h>

#include "experts/designer/errors.hpp"
#include "experts/designer/profile.hpp"
#include "store/expert_rows.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {
namespace {

const std::vector<std::string> kDefaultTools{"nuvra.visual.description_images", "nuvra.ecommerce_design",
                                             "nuvra.visual_route", "cloud.chat", "filesystem.read",
                                             "filesystem.write"};

class DesignerProfileTest : public test::StoreTest {
  protected:
    void seed() {
        const auto seeded = EcommerceDesignerService::seed_profile(*store);
        ASSERT_TRUE(seeded) << seeded.error().display();
    }

    std::vector<std::pair<std::string, bool>> grants() {
        return *tool_rows::tool_grant_states(*store, "visual");
    }

    ExpertRecord visual() {
        const auto experts = expert_rows::list_experts(*store);
        for (const ExpertRecord& expert : *experts)
            if (expert.id == "visual") return expert;
        return {};
    }
};

TEST_F(DesignerProfileTest, TheProfileAnswersTheSameTextEveryTime) {
    const std::string text = json_record::to_text(EcommerceDesignerService::profile());
    EXPECT_EQ(text, json_record::to_text(EcommerceDesignerService::profile()));
    EXPECT_TRUE(text.starts_with(R"({"id":"visual","name":"电商美工专家","role":"商品视觉设计与图片优化",)"
                                 R"("description":"根据商品素材制作主图、详情图并完成图片编辑和结果验收","avatarLabel":"美",)"
                                 R"("status":"ready","supportedIntents":["image_generate","main_image","detail_images",)"
                                 R"("image_edit"],"defaultToolIds":["nuvra.visual.description_images",)"
                                 R"("nuvra.ecommerce_design","nuvra.visual_route","cloud.chat","filesystem.read",)"
                                 R"("filesystem.write"],"sop":[{"id":"inspect-upload","title":"检查并上传商品素材",)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("description":"检查数量、图片解码、尺寸并写入正式任务报告"}]})")) << text;
}

TEST_F(DesignerProfileTest, FirstStartGivesTheExpertItsGrantsAndMode) {
    seed();
    const ExpertRecord expert = visual();
    EXPECT_EQ(expert, (ExpertRecord{"visual", "电商美工专家", "商品视觉设计与图片优化",
                                    "根据商品素材制作主图、详情图并完成图片编辑和结果验收", "美", "ready", "active"}));
    const auto states = grants();
    ASSERT_EQ(states.size(), kDefaultTools.size());
    for (const auto& [tool, enabled] : states) {
        EXPECT_TRUE(enabled) << tool;
        EXPECT_NE(std::find(kDefaultTools.begin(), kDefaultTools.end(), tool), kDefaultTools.end()) << tool;
    }
    EXPECT_EQ(rows("SELECT DISTINCT granted_by_user_id FROM expert_tool_grants WHERE expert_id = 'visual'"),
              (test::Rows{{"system-default"}}));
    EXPECT_EQ(*tool_rows::execution_mode(*store, "visual"), "auto");
    EXPECT_EQ(rows("SELECT count(*) FROM expert_execution_modes WHERE expert_id = 'visual'"), (test::Rows{{"1"}}));
}

TEST_F(DesignerProfileTest, UserChoicesAndTheLifecycleSurviveARestart) {
    seed();
    ASSERT_TRUE(expert_rows::upsert_expert(*store, {"visual", "我的美工", "r", "d", "A", "busy", "active"}));
    ASSERT_TRUE(expert_rows::set_expert_archived(*store, "visual", true));
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, "visual", "cloud.chat", "user-1", false));
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "visual", "confirm"));
    seed();
    const ExpertRecord expert = visual();
    EXPECT_EQ(expert.name, "电商美工专家");
    EXPECT_EQ(expert.status, "ready");
    EXPECT_EQ(expert.lifecycle, "archived");
    EXPECT_FALSE(*tool_rows::tool_is_granted(*store, "visual", "cloud.chat"));
    EXPECT_TRUE(*tool_rows::tool_is_granted(*store, "visual", "filesystem.read"));
    EXPECT_EQ(*tool_rows::execution_mode(*store, "visual"), "confirm");
}

TEST_F(DesignerProfileTest, ADeletedDesignerGetsNoGrantsOrMode) {
    seed();
    ASSERT_TRUE(expert_rows::delete_expert_state(*store, "visual"));
    seed();
    EXPECT_EQ(visual().lifecycle, "deleted");
    EXPECT_EQ(visual().name, "电商美工专家");
    EXPECT_TRUE(grants().empty());
    EXPECT_EQ(rows("SELECT count(*) FROM expert_execution_modes WHERE expert_id = 'visual'"), (test::Rows{{"0"}}));
}

}  // namespace
}  // namespace nuvra
