#include "experts/routing/router.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::routing {

std::expected<std::string_view, std::string> cut_outer_object(std::string_view text, std::string_view reversed) {
    const auto start = text.find('{');
    if (start == std::string_view::npos) return std::unexpected(std::string("JSON object start is missing"));
    const auto end = text.rfind('}');
    if (end == std::string_view::npos) return std::unexpected(std::string("JSON object end is missing"));
    if (end < start) return std::unexpected(std::string(reversed));
    return text.substr(start, end - start + 1);
}

std::optional<std::string> clean(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<void, std::string> check_output_schema(const nlohmann::json& schema,
                                                     const nlohmann::json& decision) {
    auto valid = tool_registry::validate_json(schema, decision);
    if (!valid) return std::unexpected(ToolRegistryError::invalid_output(std::move(valid.error())).display());
    return {};
}

void keep_raw_reply(const std::filesystem::path& file, std::string_view text) {
    (void)create_dir_all(file.parent_path());
    (void)fs::write_atomic_private(file, text);
}

nlohmann::json chat_message(std::string_view role, std::string_view content) {
    return nlohmann::json{{"role", role}, {"content", content}};
}

CloudModelRequest model_request(std::string_view model, std::string prompt,
                                std::vector<nlohmann::json> messages, std::string key) {
    CloudModelRequest request;
    request.model = std::string(model);
    request.prompt = std::move(prompt);
    request.messages = std::move(messages);
    request.task_id = std::move(key);
    request.extra_payload = nlohmann::json{{"temperature", 0}};
    return request;
}

}  // namespace nuvra::routing
