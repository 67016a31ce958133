#include "host/page_bridge.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_info.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kShellPrefix = "plugin:";

}  // namespace

PageBridge::PageBridge(ipc::Dispatcher& dispatcher, opener::Launcher& launcher,
                       std::filesystem::path workspaces_dir)
    : dispatcher_(dispatcher), launcher_(launcher), workspaces_dir_(std::move(workspaces_dir)) {}

void PageBridge::call(const std::string& name, nlohmann::json args, ipc::Dispatcher::Responder respond,
                      std::vector<ipc::CallClaim> claims) {
    if (!name.starts_with(kShellPrefix)) {
        dispatcher_.handle(name, std::move(args), std::move(respond), std::move(claims));
        return;
    }
    respond(call_shell(name, args));
}

void PageBridge::unanswered(const std::string& name, const ipc::Reply& reply) {
    if (!name.starts_with(kShellPrefix)) dispatcher_.unanswered(name, reply);
}

ipc::Reply PageBridge::call_shell(const std::string& name, const nlohmann::json& args) {
    if (name == "plugin:event|listen") return listen(name, args);
    if (name == "plugin:event|unlisten") return unlisten(name, args);
    if (name == "plugin:app|version") return ipc::OrderedJson(std::string(app_info::kVersion));
    if (name == "plugin:opener|open_url") return open_url(name, args);
    if (name == "plugin:opener|open_path") return open_path(name, args);
    if (name == "plugin:opener|reveal_item_in_dir") return reveal(name, args);
    return std::unexpected(fmt::format("{} not allowed", name));
}

ipc::Reply PageBridge::listen(const std::string& name, const nlohmann::json& args) {
    const ipc::ArgReader reader(name, args);
    auto event = reader.read<std::string>("event");
    if (!event) return std::unexpected(std::move(event.error()));
    auto handler = reader.read<std::int64_t>("handler");
    if (!handler) return std::unexpected(std::move(handler.error()));
    // The target (any, or one webview) needs no filtering: the program has a single webview.
    std::lock_guard lock(mutex_);
    const std::int64_t id = next_id_++;
    subscriptions_.emplace(id, Subscription{std::move(*event), *handler});
    return ipc::OrderedJson(id);
}

ipc::Reply PageBridge::unlisten(const std::string& name, const nlohmann::json& args) {
    const ipc::ArgReader reader(name, args);
    auto event = reader.read<std::string>("event");
    if (!event) return std::unexpected(std::move(event.error()));
    auto id = reader.read<std::int64_t>("eventId");
    if (!id) return std::unexpected(std::move(id.error()));
    std::lock_guard lock(mutex_);
    // Ending a subscription that is already gone is not an error: the page may end it twice.
    auto it = subscriptions_.find(*id);
    if (it != subscriptions_.end() && it->second.event == *event) subscriptions_.erase(it);
    return ipc::OrderedJson(nullptr);
}

ipc::Reply PageBridge::open_url(const std::string& name, const nlohmann::json& args) {
    const ipc::ArgReader reader(name, args);
    auto url = reader.read<std::string>("url");
    if (!url) return std::unexpected(std::move(url.error()));
    // `with` (a program to open it with) is read for its type only: the desktop's handler decides.
    if (auto with = reader.read<std::optional<std::string>>("with"); !with)
        return std::unexpected(std::move(with.error()));
    if (!opener::url_in_scope(*url)) return std::unexpected(fmt::format("Not allowed to open url {}", *url));
    if (auto opened = launcher_.open_url(*url); !opened) return std::unexpected(std::move(opened.error()));
    return ipc::OrderedJson(nullptr);
}

ipc::Reply PageBridge::open_path(const std::string& name, const nlohmann::json& args) {
    const ipc::ArgReader reader(name, args);
    auto path = reader.read<std::string>("path");
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto with = reader.read<std::optional<std::string>>("with"); !with)
        return std::unexpected(std::move(with.error()));
    auto allowed = opener::path_in_scope(*path, workspaces_dir_);
    if (!allowed) return std::unexpected(fmt::format("Not allowed to open path {}", *path));
    if (auto opened = launcher_.open_path(*allowed); !opened)
        return std::unexpected(std::move(opened.error()));
    return ipc::OrderedJson(nullptr);
}

ipc::Reply PageBridge::reveal(const std::string& name, const nlohmann::json& args) {
    const ipc::ArgReader reader(name, args);
    auto paths = reader.read<std::vector<std::string>>("paths");
    if (!paths) return std::unexpected(std::move(paths.error()));
    // The same scope as open_path: showing a file names it to whoever sees the file manager.
    std::vector<std::filesystem::path> items;
    for (const std::string& path : *paths) {
        auto allowed = opener::path_in_scope(path, workspaces_dir_);
        if (!allowed) return std::unexpected(fmt::format("Not allowed to open path {}", path));
        items.push_back(std::move(*allowed));
    }
    if (auto shown = launcher_.reveal(items); !shown) return std::unexpected(std::move(shown.error()));
    return ipc::OrderedJson(nullptr);
}

void PageBridge::emit(std::string_view event, const nlohmann::json& payload) {
    std::vector<nlohmann::json> deliveries;
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        if (!sink_) return;
        sink = sink_;
        for (const auto& [id, subscription] : subscriptions_) {
            if (subscription.event != event) continue;
            deliveries.push_back({{"event", subscription.event},
                                  {"id", id},
                                  {"handler", subscription.handler},
                                  {"payload", payload}});
        }
    }
    for (const auto& delivery : deliveries) sink(delivery);
}

void PageBridge::set_sink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void PageBridge::reset_subscriptions() {
    std::lock_guard lock(mutex_);
    subscriptions_.clear();
}

}  // namespace nuvra
