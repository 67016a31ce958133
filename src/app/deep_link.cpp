#include "app/deep_link.hpp"

namespace nuvra {

bool deep_link_acceptable(std::string_view link) {
    return link.size() >= kShortestDeepLink && link.size() <= kLongestDeepLink && link.starts_with("orvane-ecom://");
}

void accept_deep_link(AppState& state, Shell& shell, std::string_view link) {
    if (!deep_link_acceptable(link)) return;
    if (auto pending = state.find<PendingDeepLink>()) {
        // A poisoned slot stores nothing; the window and the event still follow.
        (void)pending->slot.with_lock([&](std::optional<std::string>& held) { held = std::string(link); });
    }
    shell.bring_main_to_front();
    shell.emit("deep-link", nullptr);
}

std::optional<std::string> take_pending_deep_link(PendingDeepLink& pending) {
    auto taken = pending.slot.with_lock([](std::optional<std::string>& held) {
        std::optional<std::string> out = std::move(held);
        held.reset();
        return out;
    });
    return taken ? std::move(*taken) : std::nullopt;
}

void register_deep_link_commands(ipc::CommandTable& table) {
    table.add("take_pending_deep_link", ipc::CommandKind::Sync, {},
              [](const ipc::CommandContext& ctx) -> ipc::Reply {
                  auto pending = ctx.state.get<PendingDeepLink>();
                  if (!pending) return std::unexpected(pending.error());
                  return json_record::write(take_pending_deep_link(**pending));
              });
}

}  // namespace nuvra
