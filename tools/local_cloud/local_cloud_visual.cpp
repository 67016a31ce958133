// The visual expert's model answers in the stand-in.

#include <optional>
#include <string>
#include <string_view>

#include "local_cloud_experts.hpp"
#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The visual routing: a plain chat answer that needs no image read, with the keys the visual decision
// requires.
Json chat_decision(std::string_view asked) {
    return Json{{"route", "chat"},
                {"needsVision", false},
                {"confidence", 0.9},
                {"ready", false},
                {"canUseDefaults", false},
                {"question", nullptr},
                {"reply", "【本地云端替身】美工专家已收到你的需求：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，美工专家会给出设计建议或生成图片。"}};
}

}  // namespace

std::optional<std::string> visual_answer(const ModelCall& call) {
    if (call.is_call("gemini-3.8-flash")) return chat_decision(call.asked).dump();
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
