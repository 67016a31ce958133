// The copywriter's model answers in the stand-in.

#include <optional>
#include <string>
#include <string_view>

#include "local_cloud_experts.hpp"
#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The copywriter's routing: a ready chat answer, which its contract accepts without an experience draft.
Json chat_decision(std::string_view asked) {
    return Json{{"route", "chat"},
                {"ready", true},
                {"needsVision", false},
                {"confidence", 0.9},
                {"reply", "【本地云端替身】文案专家已收到你的需求：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，文案专家会直接给出文案和脚本。"}};
}

}  // namespace

std::optional<std::string> copywriter_answer(const ModelCall& call) {
    if (call.is_call("copywriter:route")) return chat_decision(call.asked).dump();
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
