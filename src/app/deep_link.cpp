#include "app/deep_link.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra {

bool deep_link_acceptable(std::string_view link) {
    return !deep_link_refusal(link);
}

std::optional<std::string> deep_link_refusal(std::string_view link) {
    // The bare prefix is the shortest link held, so a shorter one fails the prefix.
    static_assert(kShortestDeepLink == kDeepLinkScheme.size() + 3);
    if (!link.starts_with(kDeepLinkScheme) || !link.substr(kDeepLinkScheme.size()).starts_with("://"))
        return fmt::format("it does not begin with \"{}://\"", kDeepLinkScheme);
    if (link.size() > kLongestDeepLink)
        return fmt::format("it takes {} bytes, more than the {} a link may take", link.size(), kLongestDeepLink);
    // A line end would make one link two where links are passed on a line each.
    if (text::has_ascii_control(link)) return std::string("it holds a control character");
    return std::nullopt;
}

std::expected<bool, std::string> accept_deep_link(AppState& state, Shell& shell, std::string_view link) {
    if (!deep_link_acceptable(link)) return false;
    std::expected<bool, std::string> held = true;
    if (auto pending = state.find<PendingDeepLink>()) {
        auto stored = pending->links.with_lock([&](std::deque<std::string>& links) {
            if (links.size() >= kMaxPendingDeepLinks) return false;
            links.emplace_back(link);
            return true;
        });
        if (!stored)
            held = std::unexpected(std::string("the deep links' lock is poisoned"));
        else if (!*stored)
            held = std::unexpected(
                fmt::format("{} deep links wait for the page to take them already", kMaxPendingDeepLinks));
    }
    shell.bring_main_to_front();
    shell.emit("deep-link", nullptr);
    return held;
}

std::optional<std::string> take_pending_deep_link(PendingDeepLink& pending) {
    auto taken = pending.links.with_lock([](std::deque<std::string>& links) -> std::optional<std::string> {
        if (links.empty()) return std::nullopt;
        std::string oldest = std::move(links.front());
        links.pop_front();
        return oldest;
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
