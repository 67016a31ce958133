#pragma once

// The built-in copywriter ("copywriter") left unused beside a copy the user works with ("copywriter-…"):
// the seed is retired so that the user keeps one copywriter. Its stored state is deleted, the row staying
// behind as a "deleted" tombstone, in the same store job that found it unused; then its memories go and
// its bot stops. Copies are never touched.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_connector.hpp"
#include "store/task_engine.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra::copywriter_agent {

inline constexpr std::string_view kSeedExpertId = "copywriter";
inline constexpr std::string_view kCopyIdPrefix = "copywriter-";

// The id of the first copy (in creation order) that has owned activity, when the seed is present and has
// none, after the seed has been retired; none when nothing was retired; or the error text of the first
// step that failed (the steps before it stay done: a failure to clear the memories or stop the bot
// leaves the seed deleted). A copy whose activity cannot be read is passed over.
std::expected<std::optional<std::string>, std::string> retire_empty_seed_duplicate(const TaskStore& store,
                                                                                   MemoryPluginService& memory,
                                                                                   ChannelConnectorService& channels);

}  // namespace nuvra::copywriter_agent
