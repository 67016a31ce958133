#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include "channels/channel_connector.hpp"
#include "ipc/command.hpp"

namespace nuvra {

// The messaging-bot commands of the page: get_channel_bindings, get_failed_channel_deliveries,
// resend_channel_delivery, drain_channel_events, begin_channel_message, reply_channel_message (each
// synchronous), save_channel_binding and delete_channel_binding (asynchronous). They take the
// ChannelConnectorService and the TaskStore from the application state.
void register_channel_commands(ipc::CommandTable& table);

// Runs `body` on the blocking pool while holding the binding lock. A body that ends abnormally (and so
// poisons the lock) answers `aborted`; a lock poisoned before answers the lock's text, and a call refused
// for want of waiting room the refusal's.
template <class Body>
auto under_binding_lock(ipc::Runtime& runtime, ChannelConnectorService& connector, std::string_view aborted,
                        Body body) -> std::invoke_result_t<Body&> {
    using Answer = std::invoke_result_t<Body&>;
    try {
        return runtime.run_blocking([&]() -> Answer {
            auto outcome = connector.binding_lock.with_lock(body);
            if (outcome) return std::move(*outcome);
            return std::unexpected(std::string(outcome.error().by_this_call ? aborted : kBindingLockUnavailable));
        });
    } catch (const ipc::WaitRefused& refused) {
        return std::unexpected(std::string(refused.what()));
    } catch (...) {
        return std::unexpected(std::string(aborted));
    }
}

}  // namespace nuvra
