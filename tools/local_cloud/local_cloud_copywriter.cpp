// The copywriter's model answers in the stand-in. Asked for a script or copy (脚本/文案), the router
// decides for a short-video script with the script samples as knowledge, and the writing call answers a
// short canned script that cites the first sample when the page gave one; the page then lays it out as a
// Word file. Anything else is a ready chat decision.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "local_cloud_experts.hpp"
#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The platforms a script may name, as the router's contract spells them; the first the user names wins.
constexpr std::array<std::string_view, 5> kScriptPlatforms{"抖音", "快手", "视频号", "小红书", "B站"};
constexpr std::string_view kDefaultPlatform = "抖音";
// The writing call opens with the copywriter's own system prompt; other experts' ":final" calls do not.
constexpr std::string_view kWriterPromptOpening = "你是Nuvra自媒体文案专家";
// The first script sample's marker, as the page numbers the knowledge it hands over.
constexpr std::string_view kFirstSampleMarker = "[S1]";

bool asks_for_script(std::string_view asked) { return mentions_any(asked, {"脚本", "文案"}); }

std::string script_platform(std::string_view asked) {
    for (std::string_view platform : kScriptPlatforms)
        if (mentions_any(asked, {platform})) return std::string(platform);
    return std::string(kDefaultPlatform);
}

// The copywriter's routing: a ready chat answer, which its contract accepts without an experience draft.
Json chat_decision(std::string_view asked) {
    return Json{{"route", "chat"},
                {"ready", true},
                {"needsVision", false},
                {"confidence", 0.9},
                {"reply", "【本地云端替身】文案专家已收到你的需求：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，文案专家会直接给出文案和脚本。"}};
}

// A short-video script on the named platform, with the script samples asked for; the Word file follows
// from the route itself.
Json script_decision(std::string_view asked) {
    const std::string platform = script_platform(asked);
    return Json{{"route", "short_video_script"},
                {"ready", true},
                {"needsVision", false},
                {"platform", platform},
                {"knowledgeScopes", Json::array({"short_video_scripts"})},
                {"knowledgeQuery", head_of(asked, 120)},
                {"confidence", 0.9},
                {"reply", nullptr},
                {"experienceDraft",
                 {{"scenario", "【本地云端替身】短视频脚本创作"},
                  {"problemSummary", "商家需要一条可直接拍摄的短视频脚本。"},
                  {"goalSummary", "给出分镜、口播和行动引导，并排版为 Word 文件。"},
                  {"methodSteps", Json::array({"确定平台与开头钩子", "按镜号写画面与口播", "结尾给出行动引导"})},
                  {"applicability", "自媒体短视频带货"},
                  {"platform", platform},
                  {"industry", nullptr},
                  {"category", nullptr},
                  {"knowledgeCategories", Json::array({"short_video_scripts"})}}}};
}

// The writing call of a short-video script: whether the copywriter's system prompt opens it.
bool is_writing_call(const ModelCall& call) {
    return call.is_call("final") && call.system_prompt().starts_with(kWriterPromptOpening);
}

// The script as the writer answers it: canned, and saying so. It cites the first sample only when the
// page gave the samples, as the page checks the citations against what it gave.
std::string script_text(const ModelCall& call) {
    const auto user = call.texts("user");
    const bool sampled = std::ranges::any_of(user, [](const std::string& text) {
        return text.find(kFirstSampleMarker) != std::string::npos;
    });
    const std::string cite = sampled ? " " + std::string(kFirstSampleMarker) : "";
    return "【本地云端替身】示例内容：以下短视频脚本由本机模拟云端给出，并未调用真实模型。\n"
           "需求：" + head_of(call.asked, 120) + "\n\n"
           "## 创意策略\n"
           "开头三秒用真实使用场景抓住注意力，中段演示产品用法，结尾给出明确的行动引导" + cite + "。\n\n"
           "## 主分镜脚本\n"
           "| 镜号 | 时间 | 画面与动作 | 口播 |\n"
           "|---|---|---|---|\n"
           "| 1 | 0-3秒 | 使用场景特写 | 这个问题你是不是也遇到过 |\n"
           "| 2 | 3-10秒 | 取出产品演示用法 | 一步搞定，简单又省心 |\n"
           "| 3 | 10-15秒 | 产品与包装同框 | 点击下方链接，一起试试 |\n";
}

}  // namespace

std::optional<std::string> copywriter_answer(const ModelCall& call) {
    if (call.is_call("copywriter:route"))
        return (asks_for_script(call.asked) ? script_decision(call.asked) : chat_decision(call.asked)).dump();
    if (is_writing_call(call) && asks_for_script(call.asked)) return script_text(call);
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
