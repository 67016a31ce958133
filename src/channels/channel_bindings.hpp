#pragma once

// Saving and removing an expert's bot binding: the row in the task store, the secret in the credential
// store and the running sidecar, kept in step. Both run under the service's binding lock.

#include <expected>
#include <string>
#include <string_view>

#include "channels/channel_connector.hpp"
#include "store/channel_binding_rows.hpp"

namespace nuvra::channel_bindings {

// Checks the request, stores the secret (only in the credential store), then the row, and starts (or
// restarts) the expert's sidecar. A failed row save puts back the secret that was there before (or
// removes the one it wrote); a rebind to another channel removes the old channel's secret.
std::expected<ChannelBindingRecord, std::string> save_binding(const TaskStore& store,
                                                              ChannelConnectorService& connector,
                                                              const SaveChannelBindingRequest& request);

// Stops the expert's sidecar, removes the secret, then the row. False when there was no binding.
std::expected<bool, std::string> delete_binding(const TaskStore& store, ChannelConnectorService& connector,
                                                std::string_view expert_id);

}  // namespace nuvra::channel_bindings
