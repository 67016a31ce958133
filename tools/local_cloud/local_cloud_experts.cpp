// The routed experts' answers: the shared reading of a model call, the store manager's answers, and the
// one place that asks each expert group in turn.

#include "local_cloud_experts.hpp"

#include <algorithm>

#include "common/text.hpp"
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

}  // namespace

std::vector<std::string> ModelCall::texts(std::string_view role) const {
    std::vector<std::string> out;
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return out;
    for (const Json& message : *messages) {
        if (!message.is_object() || string_member(message, "role") != role) continue;
        const auto content = message.find("content");
        if (content == message.end()) continue;
        if (content->is_string()) {
            out.push_back(content->get<std::string>());
        } else if (content->is_array()) {
            std::string joined;
            for (const Json& part : *content)
                if (part.is_object()) joined += string_member(part, "text");
            out.push_back(std::move(joined));
        }
    }
    return out;
}

bool ModelCall::is_call(std::string_view key) const {
    std::string_view id = task_id;
    if (is_repair()) id.remove_suffix(kRepairSuffix.size());
    return id.size() > key.size() && id.ends_with(key) && id[id.size() - key.size() - 1] == ':';
}

bool ModelCall::is_repair() const { return task_id.ends_with(kRepairSuffix); }

std::string ModelCall::system_prompt() const {
    std::vector<std::string> system = texts("system");
    return system.empty() ? std::string() : std::move(system.front());
}

std::vector<Json> ModelCall::system_data(std::string_view intro) const {
    std::vector<Json> data;
    for (const std::string& text : texts("system"))
        if (text.starts_with(intro)) data.push_back(parse_json(std::string_view(text).substr(intro.size())));
    return data;
}

bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words) {
    const std::string lowered = text::ascii_lower(text);
    return std::ranges::any_of(words, [&](std::string_view word) {
        return lowered.find(text::ascii_lower(word)) != std::string::npos;
    });
}

std::optional<std::string> store_manager_answer(const ModelCall& call) {
    if (call.is_call("store-manager:route")) return store_manager_chat(call.asked).dump();
    return std::nullopt;
}

std::optional<std::string> routed_answer(const Json& body, const std::string& asked) {
    const ModelCall call{string_member(body, "task_id"), asked, body};
    for (auto* answer : {store_manager_answer, copywriter_answer, visual_answer, legal_finance_answer, document_answer}) {
        if (auto text = answer(call)) return text;
    }
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
