// The memory operations the rest of the core calls, and the pure text functions behind them: exchange
// summaries, the clean-up of memories stored in the older raw form, and the recalled-memory prompt block.

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxIdentifierChars = 128;
constexpr std::size_t kMaxQueryChars = 4000;
constexpr std::size_t kMaxContentChars = 16000;
constexpr std::uint64_t kMaxSearchTopK = 20;
constexpr std::uint64_t kListTopK = 1000;

constexpr std::size_t kShortPromptChars = 80;
constexpr std::size_t kPreferenceChars = 470;
constexpr std::size_t kRequestChars = 280;
constexpr std::size_t kReplyLineChars = 160;
constexpr std::size_t kSummaryChars = 480;
constexpr std::size_t kStoredMemoryChars = 480;
constexpr std::size_t kRecalledItems = 5;
constexpr std::size_t kRecalledChars = 6000;

constexpr std::string_view kPreferencePrefix = "用户偏好与长期约束：";
constexpr std::string_view kRequestPrefix = "历史需求：";
constexpr std::string_view kReplyPrefix = "处理摘要：";
constexpr std::string_view kRawUserPrefix = "用户：";
constexpr std::string_view kRawReplySeparator = "\n助手：";
constexpr std::string_view kRecalledHeading =
    "以下是当前用户与当前分身的本地历史记忆。仅在与本次问题相关时使用，不要声称它们来自知识库：";

constexpr std::array<std::string_view, 13> kIgnoredPunctuation{"，", "。", "！", "？", ",", ".", "!",
                                                               "?",  "、", "：", ":", "；", ";"};
constexpr std::array<std::string_view, 10> kGreetings{"你好", "您好", "在吗", "谢谢", "好的",
                                                      "测试", "嗨",   "hi",   "ok",   "hello"};
constexpr std::array<std::string_view, 6> kSelfQuestions{"什么模型", "哪个模型",   "你是谁",
                                                         "你的作用", "你能做什么", "介绍一下自己"};
constexpr std::array<std::string_view, 11> kPreferenceWords{"记住", "以后", "今后", "默认", "偏好", "喜欢",
                                                            "不要", "必须", "统一", "每次", "长期"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

void remove_all(std::string& text, std::string_view needle) {
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
        text.erase(at, needle.size());
}

// The prompt reduced for the greeting test: lower case, without white space and common punctuation.
std::string normalized_prompt(std::string_view compacted) {
    const std::string lower = text::to_lower(compacted);
    std::string out;
    for (std::size_t at = 0; at < lower.size();) {
        const text::Utf8Char read = text::decode_at(lower, at);
        const std::string_view piece = std::string_view(lower).substr(at, read.length);
        at += read.length;
        if (text::is_white_space(read.code_point)) continue;
        if (std::ranges::find(kIgnoredPunctuation, piece) != kIgnoredPunctuation.end()) continue;
        out += piece;
    }
    return out;
}

bool is_low_value(std::string_view compacted) {
    if (text::count_chars(compacted) > kShortPromptChars) return false;
    const std::string normalized = normalized_prompt(compacted);
    if (std::ranges::find(kGreetings, normalized) != kGreetings.end()) return true;
    return contains_any(normalized, kSelfQuestions);
}

// The reply's first line that says something: no heading, citation, rule or empty line.
std::optional<std::string> first_usable_line(std::string_view reply) {
    while (!reply.empty()) {
        const std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        if (line.empty() || line.starts_with('#') || line.starts_with("[K") || line.starts_with("[W")) continue;
        if (line == "---" || line == "引用来源") continue;
        std::string plain(line);
        remove_all(plain, "**");
        std::string compacted = memory_plugin::compact_text(plain);
        if (!compacted.empty()) return compacted;
    }
    return std::nullopt;
}

// A memory item's text as it may be shown or recalled, or nothing when the item is unusable.
std::optional<std::string> prepared_memory_text(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto memory = item.find("memory");
    if (memory == item.end() || !memory->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(memory->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.starts_with(kRawUserPrefix)) return memory_plugin::curate_stored_memory(trimmed);
    return std::string(text::truncate_chars(trimmed, kStoredMemoryChars));
}

MemoryResult<void> validate_ids(std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
    for (const auto& [label, value] : ids)
        if (auto valid = memory_plugin::validate_identifier(label, value); !valid) return valid;
    return {};
}

}  // namespace

// ---------------------------------------------------------------- operations

MemoryResult<Json> MemoryPluginService::search(std::string_view user_id, std::string_view expert_id,
                                               std::optional<std::string_view> workspace_id, std::string_view query,
                                               std::uint64_t top_k) {
    if (auto valid = validate_ids({{"userId", user_id}, {"expertId", expert_id}}); !valid)
        return std::unexpected(valid.error());
    if (workspace_id)
        if (auto valid = memory_plugin::validate_identifier("workspaceId", *workspace_id); !valid)
            return std::unexpected(valid.error());
    const std::string_view trimmed = text::trim(query);
    const std::size_t length = text::count_chars(trimmed);
    if (length == 0 || length > kMaxQueryChars)
        return std::unexpected(MemoryPluginError::invalid_argument("query must contain 1 to 4000 characters"));
    return call({{"action", "search"},
                 {"userId", user_id},
                 {"agentId", expert_id},
                 {"workspaceId", workspace_id ? Json(*workspace_id) : Json(nullptr)},
                 {"query", trimmed},
                 {"topK", std::clamp<std::uint64_t>(top_k, 1, kMaxSearchTopK)}});
}

MemoryResult<Json> MemoryPluginService::remember_exchange(std::string_view user_id, std::string_view expert_id,
                                                          std::string_view user_text, std::string_view reply_text) {
    const std::optional<std::string> summary = memory_plugin::summarize_exchange(user_text, reply_text);
    if (!summary) return Json{{"results", Json::array()}, {"skipped", "low_value"}};
    if (auto valid = validate_ids({{"userId", user_id}, {"expertId", expert_id}}); !valid)
        return std::unexpected(valid.error());
    const std::string_view content = text::trim(*summary);
    const std::size_t length = text::count_chars(content);
    if (length == 0 || length > kMaxContentChars)
        return std::unexpected(MemoryPluginError::invalid_argument("content must contain 1 to 16000 characters"));
    return call({{"action", "add"},
                 {"userId", user_id},
                 {"agentId", expert_id},
                 {"workspaceId", nullptr},
                 {"content", content},
                 {"metadata", {{"kind", "conversation_summary"}}}});
}

MemoryResult<Json> MemoryPluginService::list(std::string_view user_id, std::string_view expert_id) {
    if (auto valid = validate_ids({{"userId", user_id}, {"expertId", expert_id}}); !valid)
        return std::unexpected(valid.error());
    return call({{"action", "list"}, {"userId", user_id}, {"agentId", expert_id}, {"topK", kListTopK}});
}

MemoryResult<Json> MemoryPluginService::delete_memory(std::string_view user_id, std::string_view expert_id,
                                                      std::string_view memory_id) {
    if (auto valid = validate_ids({{"userId", user_id}, {"expertId", expert_id}, {"memoryId", memory_id}}); !valid)
        return std::unexpected(valid.error());
    return call({{"action", "delete"}, {"userId", user_id}, {"agentId", expert_id}, {"memoryId", memory_id}});
}

MemoryResult<Json> MemoryPluginService::clear(std::string_view user_id, std::string_view expert_id) {
    if (auto valid = validate_ids({{"userId", user_id}, {"expertId", expert_id}}); !valid)
        return std::unexpected(valid.error());
    return call({{"action", "clear"}, {"userId", user_id}, {"agentId", expert_id}});
}

MemoryResult<Json> MemoryPluginService::clear_agent(std::string_view agent_id) {
    if (auto valid = memory_plugin::validate_identifier("agentId", agent_id); !valid)
        return std::unexpected(valid.error());
    return call({{"action", "clearAgent"}, {"agentId", agent_id}});
}

MemoryResult<Json> MemoryPluginService::health() { return call({{"action", "health"}}); }

void memory_plugin::remember_in_background(ThreadPool& pool, std::shared_ptr<MemoryPluginService> memory,
                                           std::string user_id, std::string expert_id, std::string user_text,
                                           std::string reply_text) {
    if (!memory) return;
    (void)pool.post([memory = std::move(memory), user_id = std::move(user_id),
                     expert_id = std::move(expert_id), user_text = std::move(user_text),
                     reply_text = std::move(reply_text)] {
        try {
            (void)memory->remember_exchange(user_id, expert_id, user_text, reply_text);
        } catch (...) {
            // Memory is a bonus: a failed write is as good as a skipped one.
        }
    });
}

// ---------------------------------------------------------------- text functions

namespace memory_plugin {

MemoryResult<void> validate_identifier(std::string_view label, std::string_view value) {
    const bool valid = !value.empty() && value.size() <= kMaxIdentifierChars &&
                       std::ranges::all_of(value, [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
                       });
    if (!valid) return std::unexpected(MemoryPluginError::invalid_argument(fmt::format("invalid {}", label)));
    return {};
}

std::string compact_text(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (std::size_t at = 0; at < text.size();) {
        const text::Utf8Char read = text::decode_at(text, at);
        if (text::is_white_space(read.code_point)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out += text.substr(at, read.length);
        }
        at += read.length;
    }
    return out;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
    const std::string_view kept = text::truncate_chars(text, limit);
    std::string out(kept);
    if (kept.size() < text.size()) out += "…";
    return out;
}

std::optional<std::string> summarize_exchange(std::string_view user_text, std::string_view reply_text) {
    const std::string prompt = compact_text(user_text);
    if (prompt.empty() || is_low_value(prompt)) return std::nullopt;
    if (contains_any(prompt, kPreferenceWords))
        return fmt::format("{}{}", kPreferencePrefix, truncate_chars(prompt, kPreferenceChars));
    std::string summary = fmt::format("{}{}", kRequestPrefix, truncate_chars(prompt, kRequestChars));
    if (const auto line = first_usable_line(reply_text))
        summary += fmt::format("\n{}{}", kReplyPrefix, truncate_chars(*line, kReplyLineChars));
    return truncate_chars(summary, kSummaryChars);
}

std::optional<std::string> curate_stored_memory(std::string_view stored_text) {
    const std::string_view stored = text::trim(stored_text);
    if (!stored.starts_with(kRawUserPrefix)) return std::nullopt;
    const std::string_view body = stored.substr(kRawUserPrefix.size());
    const std::size_t separator = body.find(kRawReplySeparator);
    if (separator == std::string_view::npos) return std::nullopt;
    return summarize_exchange(body.substr(0, separator), body.substr(separator + kRawReplySeparator.size()));
}

std::optional<std::string> recalled_memory_context(const Json& search_reply) {
    if (!search_reply.is_object()) return std::nullopt;
    const auto results = search_reply.find("results");
    if (results == search_reply.end() || !results->is_array()) return std::nullopt;
    std::unordered_set<std::string> seen;
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (const Json& item : *results) {
        std::optional<std::string> memory = prepared_memory_text(item);
        if (!memory || !seen.insert(*memory).second) continue;
        const std::size_t length = text::count_chars(*memory);
        if (total + length > kRecalledChars) continue;
        lines.push_back(fmt::format("- {}", *memory));
        if (lines.size() == kRecalledItems) break;
        total += length;
    }
    if (lines.empty()) return std::nullopt;
    return fmt::format("{}\n{}", kRecalledHeading, fmt::join(lines, "\n"));
}

void curate_memory_results(Json& list_reply) {
    if (!list_reply.is_object()) return;
    const auto results = list_reply.find("results");
    if (results == list_reply.end() || !results->is_array()) return;
    std::unordered_set<std::string> seen;
    Json kept = Json::array();
    for (Json& item : *results) {
        std::optional<std::string> memory = prepared_memory_text(item);
        if (!memory || !seen.insert(*memory).second) continue;
        item["memory"] = std::move(*memory);
        kept.push_back(std::move(item));
    }
    *results = std::move(kept);
}

}  // namespace memory_plugin

}  // namespace nuvra
