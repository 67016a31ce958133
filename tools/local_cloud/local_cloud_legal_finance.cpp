// The legal adviser's and the finance expert's model answers in the stand-in.

#include <optional>
#include <string>
#include <string_view>

#include "local_cloud_experts.hpp"
#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The legal routing: a plain chat answer, with the keys the legal decision requires.
Json legal_chat(std::string_view asked) {
    return Json{{"route", "chat"},
                {"needsVision", false},
                {"sourceResourceKeys", Json::array()},
                {"confidence", 0.9},
                {"requiresCurrentSources", false},
                {"reply", "【本地云端替身】法律顾问已收到你的问题：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，法律顾问会直接给出分析和建议。"}};
}

// The finance routing's first stage: a direct chat answer, which needs no confirmation stage.
Json finance_chat(std::string_view asked) {
    return Json{{"route", "chat"},
                {"sourceType", "none"},
                {"confidence", 0.9},
                {"reply", "【本地云端替身】财务专家已收到你的问题：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，财务专家会直接给出分析和建议。"}};
}

}  // namespace

std::optional<std::string> legal_finance_answer(const ModelCall& call) {
    if (call.is_call("legal-route")) return legal_chat(call.asked).dump();
    if (call.is_call("finance-route:initial")) return finance_chat(call.asked).dump();
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
