#include <gtest/gtest.h>

#include "experts/designer/prompts.hpp"

namespace nuvra::ecommerce_designer {
namespace {

NormalizedDesignInput input_with(std::vector<DesignShot> shots, std::uint8_t count) {
    NormalizedDesignInput input;
    input.prompt = "做一组主图";
    input.count = count;
    input.shot_plan = std::move(shots);
    input.factual_evidence = {
        {"f1", "纯棉", DesignFactSourceType::UserText, std::nullopt, true},
        {"f2", "防水", DesignFactSourceType::Attachment, "k1", false},
    };
    return input;
}

const DesignShot kPlain{"hero", "首图", "白底正面", "主体居中", {}};
const DesignShot kBound{"detail", "细节", "面料特写", "看清纹理", {"f2", "f1", "f2"}};

TEST(DesignPromptsTest, BatchPromptByShotCount) {
    EXPECT_EQ(*batch_image_prompt(input_with({}, 3)), "做一组主图");
    EXPECT_EQ(*batch_image_prompt(input_with({kPlain}, 1)),
              "做一组主图\n\n白底正面\n\n本图没有绑定商品事实；不得使用其他分镜的事实或自行补造商品信息。");
    EXPECT_EQ(*batch_image_prompt(input_with({kPlain}, 2)),
              "做一组主图\n\n请一次生成 2 张独立输出。以下是语义路由已确定的变体规划，请在同一批次中分别满足，"
              "保持参考商品一致：\n1. 首图（hero）：白底正面；验收：主体居中");
    EXPECT_EQ(*batch_image_prompt(input_with({kPlain, kBound}, 2)),
              "做一组主图\n\n请一次生成 2 张独立输出。以下是语义路由已确定的变体规划，请在同一批次中分别满足，"
              "保持参考商品一致：\n1. 首图（hero）：白底正面；验收：主体居中\n2. 细节（detail）：面料特写；验收：看清纹理");
}

TEST(DesignPromptsTest, ShotPromptsBindFactsInTheShotsOrder) {
    const auto prompts = build_shot_prompts(input_with({kPlain, kBound}, 2));
    ASSERT_TRUE(prompts);
    ASSERT_EQ(prompts->size(), 2u);
    EXPECT_EQ((*prompts)[1],
              "面料特写\n\n本图只允许使用以下已证实事实，不得使用其他分镜的事实：\n- [f2] 防水\n- [f1] 纯棉\n- [f2] 防水");
    EXPECT_EQ(*batch_image_prompt(input_with({kBound}, 1)), "做一组主图\n\n" + (*prompts)[1]);
    EXPECT_TRUE(build_shot_prompts(input_with({}, 1))->empty());

    // A later fact of the same id wins.
    NormalizedDesignInput twice = input_with({kBound}, 1);
    twice.factual_evidence.push_back({"f1", "麻", DesignFactSourceType::UserText, std::nullopt, false});
    EXPECT_NE(build_shot_prompts(twice)->front().find("- [f1] 麻"), std::string::npos);
}

TEST(DesignPromptsTest, AMissingFactFailsBothBuilders) {
    const DesignShot dangling{"r", "t", "p", "a", {"f9"}};
    const std::string text = "invalid design request: shot references missing factual evidence: f9";
    EXPECT_EQ(build_shot_prompts(input_with({kPlain, dangling}, 2)).error().display(), text);
    EXPECT_EQ(batch_image_prompt(input_with({dangling}, 1)).error().display(), text);
    EXPECT_TRUE(batch_image_prompt(input_with({dangling, kPlain}, 2)));
}

TEST(DesignPromptsTest, FiveStandardSteps) {
    const auto steps = sop_steps();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps, sop_steps());
    EXPECT_EQ(json_record::to_text(steps.front()),
              R"({"id":"inspect-upload","title":"检查并上传商品素材","description":"校验授权目录、图片格式、大小和预览指纹"})");
    std::string ids;
    for (const auto& step : steps) ids += step.id + " ";
    EXPECT_EQ(ids, "inspect-upload create-job wait-job download-results validate-report ");
    EXPECT_EQ(steps[3].description, "刷新时效 URL，断点下载并校验大小和 SHA256");
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
