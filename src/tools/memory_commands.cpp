#include "tools/memory_commands.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;
using Json = nlohmann::json;

// How many memories a page search recalls at most.
constexpr std::uint64_t kPageSearchTopK = 8;

}  // namespace

void register_memory_commands(ipc::CommandTable& table) {
    table.add("remember_employee_exchange", CommandKind::Sync, {"userId", "expertId", "prompt", "reply"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string prompt,
                 std::string reply) -> Answer<Json> {
                  auto memory = ctx.state.get<MemoryPluginService>();
                  if (!memory) return std::unexpected(std::move(memory.error()));
                  return shown((*memory)->remember_exchange(user_id, expert_id, prompt, reply));
              });

    table.add("search_employee_memory", CommandKind::Sync, {"userId", "expertId", "query"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id,
                 std::string query) -> Answer<std::optional<std::string>> {
                  auto memory = ctx.state.get<MemoryPluginService>();
                  if (!memory) return std::unexpected(std::move(memory.error()));
                  if (text::is_blank(user_id) || text::is_blank(expert_id) || text::is_blank(query))
                      return std::nullopt;
                  auto found = (*memory)->search(user_id, expert_id, std::nullopt, query, kPageSearchTopK);
                  if (!found) return std::unexpected(found.error().display());
                  return memory_plugin::recalled_memory_context(*found);
              });

    table.add("get_memories", CommandKind::Sync, {"userId", "expertId"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id) -> Answer<Json> {
                  auto memory = ctx.state.get<MemoryPluginService>();
                  if (!memory) return std::unexpected(std::move(memory.error()));
                  auto listed = (*memory)->list(user_id, expert_id);
                  if (listed) memory_plugin::curate_memory_results(*listed);
                  return shown(std::move(listed));
              });

    table.add("delete_memory", CommandKind::Sync, {"userId", "expertId", "memoryId"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id,
                 std::string memory_id) -> Answer<Json> {
                  auto memory = ctx.state.get<MemoryPluginService>();
                  if (!memory) return std::unexpected(std::move(memory.error()));
                  return shown((*memory)->delete_memory(user_id, expert_id, memory_id));
              });

    table.add("clear_memories", CommandKind::Sync, {"userId", "expertId"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id) -> Answer<Json> {
                  auto memory = ctx.state.get<MemoryPluginService>();
                  if (!memory) return std::unexpected(std::move(memory.error()));
                  return shown((*memory)->clear(user_id, expert_id));
              });

    table.add("memory_health", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Answer<Json> {
        auto memory = ctx.state.get<MemoryPluginService>();
        if (!memory) return std::unexpected(std::move(memory.error()));
        return shown((*memory)->health());
    });
}

}  // namespace nuvra
