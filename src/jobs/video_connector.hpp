#pragma once

// The client of the cloud service's direct video generation; so far its tool contract.

#include "tools/tool_registry.hpp"

namespace nuvra::video_connector {

// "nuvra.video_generate": the canvas job contract with its own id, texts and input schema.
ToolDefinition tool_definition();

}  // namespace nuvra::video_connector
