// The picture generator's argument checks, folder names and cloud messages, before any cloud call.

#include <gtest/gtest.h>

#include "experts/document/document_image_generator.hpp"
#include "store_manager/router_fixture.hpp"

namespace nuvra {
namespace {

using document_image_generator::ImageAsk;

TEST(DocumentImageGenerator, ArgumentChecksComeFirst) {
    test::ModelService model;
    const ImageAsk good{"deck-1", 1, 0, "产品图", "1024x1024"};
    auto with = [&](auto change) {
        ImageAsk ask = good;
        change(ask);
        return ask;
    };
    const std::pair<ImageAsk, std::string> cases[] = {
        {with([](ImageAsk& a) { a.parent_task_id = "   "; }), "PPT 配图父任务编号无效。"},
        {with([](ImageAsk& a) { a.parent_task_id = std::string(181, 'x'); }), "PPT 配图父任务编号无效。"},
        {with([](ImageAsk& a) { a.visual_index = 0; }), "PPT 配图序号必须从 1 开始。"},
        {with([](ImageAsk& a) { a.recovery_attempt = 3; }), "PPT 配图恢复次数超过允许范围。"},
        {with([](ImageAsk& a) { a.prompt = " \n "; }), "PPT 配图提示词必须为 1 至 8000 个字符。"},
        {with([](ImageAsk& a) {
             a.prompt.clear();
             for (int i = 0; i < 8001; ++i) a.prompt += "字";
         }),
         "PPT 配图提示词必须为 1 至 8000 个字符。"},
        {with([](ImageAsk& a) { a.size = "1024X1024"; }), "PPT 配图尺寸必须为 1024x1024、1536x1024、1024x1536 之一。"},
    };
    for (const auto& [ask, message] : cases) {
        const auto made = document_image_generator::generate(*model.client, model.home.home(), ask, std::nullopt);
        ASSERT_FALSE(made) << message;
        EXPECT_EQ(made.error(), message);
    }
    EXPECT_TRUE(model.server.requests().empty());
}

TEST(DocumentImageGenerator, FolderNamesAndCloudMessages) {
    EXPECT_EQ(document_image_generator::safe_component(" 任务 1 "), "____1_");
    EXPECT_EQ(document_image_generator::safe_component(std::string(130, 'a')), std::string(120, 'a'));
    const std::pair<CloudClientError, std::string> cases[] = {
        {CloudClientError::not_logged_in(), "请先登录Nuvra账户后再生成图片。"},
        {CloudClientError::offline("timeout"), "无法连接Nuvra后台，请检查网络后重试。"},
        {CloudClientError::api(503, "忙"), "图片生成上游服务暂时不可用：忙"},
        {CloudClientError::api(429, "忙"), "图片生成并发繁忙：忙"},
        {CloudClientError::api(504, "慢"), "图片生成超时：慢"},
        {CloudClientError::api(400, "坏请求"), "坏请求"},
        {CloudClientError::protocol("图片 data URL 格式无效。"), "图片 data URL 格式无效。"},
        {CloudClientError::insufficient_balance("差 5"), "Nuvra积分不足：差 5"},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(document_image_generator::cloud_error_zh(error), message);
    EXPECT_TRUE(document_image_generator::cloud_error_zh(CloudClientError::invalid_argument("图片提示词不能为空"))
                    .starts_with("图片生成失败：invalid cloud request: "));
}

}  // namespace
}  // namespace nuvra
