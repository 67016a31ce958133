// The document expert's model answers in the stand-in.

#include <optional>
#include <string>
#include <string_view>

#include "local_cloud_experts.hpp"
#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The document routing: a ready chat answer, with no sources, format or page parameters.
Json chat_decision(std::string_view asked) {
    return Json{{"route", "chat"},
                {"ready", true},
                {"sourceAttachmentNames", Json::array()},
                {"saveToDesktop", false},
                {"pageRanges", Json::array()},
                {"confidence", 0.9},
                {"reply", "【本地云端替身】文档处理专家已收到你的需求：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，文档处理专家会帮你处理 Word、Excel、PPT 和 PDF。"},
                {"routerModel", ""}};
}

}  // namespace

std::optional<std::string> document_answer(const ModelCall& call) {
    if (call.is_call("document:route")) return chat_decision(call.asked).dump();
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
