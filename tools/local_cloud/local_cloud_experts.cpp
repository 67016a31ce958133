// The answers of the routed experts. A router asks the model for one JSON decision and refuses prose, so
// a chat whose task id ends in a routing key below is answered with that expert's decision instead of the
// plain fixed text. Each routed expert has one row.

#include <optional>
#include <string>
#include <string_view>

#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The router's repair call carries its first call's key followed by this.
constexpr std::string_view kRepairSuffix = ":repair";

// The store manager's first routing stage: a ready, direct chat answer, which needs no further stage.
Json store_manager_chat(std::string_view asked) {
    return Json{{"route", "chat"},
                {"ready", true},
                {"needsVision", false},
                {"needsLocalData", false},
                {"confidence", 0.9},
                {"reply", "【本地云端替身】店长已收到你的问题：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，店长会直接给出分析和建议。"}};
}

// The copywriter's routing: a ready chat answer, which its contract accepts without an experience draft.
Json copywriter_chat(std::string_view asked) {
    return Json{{"route", "chat"},
                {"ready", true},
                {"needsVision", false},
                {"confidence", 0.9},
                {"reply", "【本地云端替身】文案专家已收到你的需求：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，文案专家会直接给出文案和脚本。"}};
}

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

// The visual routing: a plain chat answer that needs no image read, with the keys the visual decision
// requires.
Json visual_chat(std::string_view asked) {
    return Json{{"route", "chat"},
                {"needsVision", false},
                {"confidence", 0.9},
                {"ready", false},
                {"canUseDefaults", false},
                {"question", nullptr},
                {"reply", "【本地云端替身】美工专家已收到你的需求：“" + head_of(asked, 120) +
                              "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，美工专家会给出设计建议或生成图片。"}};
}

// The document routing: a ready chat answer, with no sources, format or page parameters.
Json document_chat(std::string_view asked) {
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

struct RoutedAnswer {
    std::string_view routing_key;  // what the router puts after "{task}:" in the task id
    Json (*decision)(std::string_view asked);
};

constexpr RoutedAnswer kRoutedAnswers[] = {
    {"store-manager:route", store_manager_chat},
    {"copywriter:route", copywriter_chat},
    {"gemini-3.8-flash", visual_chat},
    {"legal-route", legal_chat},
    {"finance-route:initial", finance_chat},
    {"document:route", document_chat},
};

}  // namespace

std::optional<std::string> routed_answer(std::string_view task_id, std::string_view asked) {
    if (task_id.ends_with(kRepairSuffix)) task_id.remove_suffix(kRepairSuffix.size());
    for (const RoutedAnswer& row : kRoutedAnswers) {
        const std::size_t key_size = row.routing_key.size();
        if (task_id.size() > key_size && task_id.ends_with(row.routing_key) &&
            task_id[task_id.size() - key_size - 1] == ':')
            return row.decision(asked).dump();
    }
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
