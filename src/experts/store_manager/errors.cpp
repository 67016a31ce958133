#include "experts/store_manager/errors.hpp"

#include "common/text.hpp"

namespace nuvra {

std::string StoreManagerAgentError::display() const {
    switch (kind_) {
        case Kind::InvalidRequest: return text::fill("invalid store manager request: {}", message_);
        case Kind::Cloud: return cloud_ ? cloud_->display() : std::string();
        case Kind::InvalidOutput: return text::fill("store manager router returned invalid output: {}", message_);
    }
    return {};
}

namespace store_manager_agent {
namespace {

std::optional<std::string> non_blank_string(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> response_text(const nlohmann::json& reply) {
    for (std::string_view key : {"output_text", "text", "content"}) {
        if (auto text = non_blank_string(member(reply, key))) return text;
    }
    static const nlohmann::json::json_pointer kChoiceContent("/response/choices/0/message/content");
    if (!reply.contains(kChoiceContent)) return std::nullopt;
    return non_blank_string(&reply.at(kChoiceContent));
}

StoreManagerResult<std::string_view> extract_json(std::string_view text) {
    const auto start = text.find('{');
    if (start == std::string_view::npos)
        return std::unexpected(StoreManagerAgentError::invalid_output("JSON object start is missing"));
    const auto end = text.rfind('}');
    if (end == std::string_view::npos)
        return std::unexpected(StoreManagerAgentError::invalid_output("JSON object end is missing"));
    if (end < start)
        return std::unexpected(StoreManagerAgentError::invalid_output("JSON object delimiters are reversed"));
    return text.substr(start, end - start + 1);
}

std::optional<std::string> clean(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<nlohmann::json> normalize_history(const nlohmann::json& entry) {
    const nlohmann::json* role = member(entry, "role");
    if (role == nullptr || !role->is_string()) return std::nullopt;
    const auto& role_text = role->get_ref<const std::string&>();
    if (role_text != "user" && role_text != "assistant") return std::nullopt;
    const auto content = non_blank_string(member(entry, "content"));
    if (!content) return std::nullopt;
    return nlohmann::json{{"content", std::string(text::truncate_chars(*content, kHistoryContentChars))},
                          {"role", role_text}};
}

}  // namespace store_manager_agent
}  // namespace nuvra
