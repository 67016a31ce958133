#pragma once

// Who runs one expert turn that arrives through a messaging bot, checked just before the turn runs.
// Nothing of it is stored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"

namespace nuvra {

enum class EmployeeTemplate : std::uint8_t { Visual, Legal, Finance, StoreManager, Copywriter, Document };
enum class EmployeeEntryPoint : std::uint8_t { Desktop, Feishu, Dingtalk, Wecom };

template <>
struct json_record::EnumTraits<EmployeeTemplate> {
    static constexpr std::array<std::string_view, 6> names{"visual",        "legal",      "finance",
                                                           "store_manager", "copywriter", "document"};
    static constexpr bool object_form = false;
};

template <>
struct json_record::EnumTraits<EmployeeEntryPoint> {
    static constexpr std::array<std::string_view, 4> names{"desktop", "feishu", "dingtalk", "wecom"};
    static constexpr bool object_form = false;
};

struct EmployeeExecutionEnvelope {
    std::string account_id;
    std::string expert_id;
    EmployeeTemplate template_kind = EmployeeTemplate::Visual;
    std::string conversation_id;
    std::string task_id;
    EmployeeEntryPoint entry_point = EmployeeEntryPoint::Desktop;
    std::string prompt;
    std::vector<json_record::Json> history;
    std::vector<json_record::Json> attachments;

    // The first failed check's message, or nothing when the envelope may run.
    std::optional<std::string> validate() const;

    static constexpr std::string_view record_name = "EmployeeExecutionEnvelope";
    static constexpr auto record_fields() {
        using E = EmployeeExecutionEnvelope;
        return std::tuple{json_record::field("accountId", &E::account_id),
                          json_record::field("expertId", &E::expert_id),
                          json_record::field("template", &E::template_kind),
                          json_record::field("conversationId", &E::conversation_id),
                          json_record::field("taskId", &E::task_id),
                          json_record::field("entryPoint", &E::entry_point),
                          json_record::field("prompt", &E::prompt),
                          json_record::field("history", &E::history, json_record::default_value),
                          json_record::field("attachments", &E::attachments, json_record::default_value)};
    }
};

}  // namespace nuvra
