#pragma once

// Per-expert tool and skill grants and execution modes: the default grants every released expert gets,
// and the bodies of the four grant and mode commands.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/task_engine.hpp"

namespace nuvra::grants {

// The granting user of a choice made in the page.
inline constexpr std::string_view kLocalUser = "local-user";

// The default grant ids of an expert: the common ones, then those of its family (the id equals the
// family word or starts with it and "-").
std::vector<std::string_view> default_grant_ids(std::string_view expert_id);

// Writes the defaults as "system-default" grants, never touching a grant a user has set. A deleted
// expert gets nothing; an expert without a row is seeded like any other. The lifecycle is read in the
// same store job that writes the grants, and a failing write undoes the others.
StoreResult<void> seed_released_expert_tool_grants(const TaskStore& store, std::string_view expert_id);

// The bodies of the commands; errors are the texts the page shows.
std::expected<void, std::string> set_tool_grant(const TaskStore& store, std::string_view expert_id,
                                                std::string_view tool_id, bool enabled);
// Seeds first, then every grant row of the expert as id -> enabled.
std::expected<nlohmann::json, std::string> get_granted_tools(const TaskStore& store, std::string_view expert_id);
std::expected<std::string, std::string> get_execution_mode(const TaskStore& store, std::string_view expert_id);
std::expected<void, std::string> set_execution_mode(const TaskStore& store, std::string_view expert_id,
                                                    std::string_view mode);

}  // namespace nuvra::grants

namespace nuvra {
using grants::seed_released_expert_tool_grants;
}
