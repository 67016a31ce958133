#include "host/page_bridge.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "core/app_info.hpp"
#include "ipc/page_presence.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kShellPrefix = "plugin:";

}  // namespace

PageBridge::PageBridge(ipc::Dispatcher& dispatcher, opener::Launcher& launcher,
                       std::filesystem::path workspaces_dir, std::chrono::milliseconds page_gone)
    : dispatcher_(dispatcher),
      launcher_(launcher),
      workspaces_dir_(std::move(workspaces_dir)),
      page_gone_(page_gone) {}

void PageBridge::call(const std::string& name, nlohmann::json args, ipc::Dispatcher::Responder respond,
                      std::vector<ipc::CallClaim> claims, ipc::Dispatcher::NotTaken not_taken) {
    // Every answer passes here: none carries an error text past its bound, whatever a refusal quoted.
    ipc::Dispatcher::Responder answer = [respond = std::move(respond)](ipc::Reply reply) mutable {
        respond(ipc::bounded(std::move(reply)));
    };
    if (!name.starts_with(kShellPrefix)) {
        dispatcher_.handle(name, std::move(args), std::move(answer), std::move(claims), std::move(not_taken));
        return;
    }
    answer(call_shell(name, args));
}

bool PageBridge::takes_back(std::string_view name) const {
    return !name.starts_with(kShellPrefix) && dispatcher_.takes_back(name);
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
    return std::unexpected(fmt::format("{} not allowed", json_record::shown_plain(name)));
}

ipc::Reply PageBridge::listen(const std::string& name, const nlohmann::json& args) {
    const ipc::ArgReader reader(name, args);
    auto event = reader.read<std::string>("event");
    if (!event) return std::unexpected(std::move(event.error()));
    auto handler = reader.read<std::int64_t>("handler");
    if (!handler) return std::unexpected(std::move(handler.error()));
    // A page in a browser names itself and its load; the window's page names neither.
    auto page = reader.read<std::optional<std::string>>("page");
    if (!page) return std::unexpected(std::move(page.error()));
    auto load = reader.read<std::optional<std::string>>("load");
    if (!load) return std::unexpected(std::move(load.error()));
    if (page->has_value() != load->has_value() ||
        (page->has_value() && !(ipc::PagePresence::valid_page_id(**page) && ipc::PagePresence::valid_page_id(**load))))
        return std::unexpected(fmt::format("{}: a page and its load are named together, each by a plain id", name));
    // The target (any, or one webview) needs no filtering: the program has a single webview.
    std::lock_guard lock(mutex_);
    Subscription subscription{std::move(*event), *handler, page->value_or(""), load->value_or("")};
    if (!subscription.page.empty()) {
        const std::int64_t now = clock::monotonic_ms();
        forget_gone_pages(now);
        Page& known = pages_[subscription.page];
        // A page that subscribes before it follows the events is gone if it never does.
        if (known.streams == 0) known.left_ms = now;
    }
    const std::int64_t id = next_id_++;
    subscriptions_.emplace(id, std::move(subscription));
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
    if (!opener::url_in_scope(*url))
        return std::unexpected(fmt::format("Not allowed to open url {}", json_record::shown_plain(*url)));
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
    if (!allowed) return std::unexpected(fmt::format("Not allowed to open path {}", json_record::shown_plain(*path)));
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
        if (!allowed)
            return std::unexpected(fmt::format("Not allowed to open path {}", json_record::shown_plain(path)));
        items.push_back(std::move(*allowed));
    }
    if (auto shown = launcher_.reveal(items); !shown) return std::unexpected(std::move(shown.error()));
    return ipc::OrderedJson(nullptr);
}

void PageBridge::emit(std::string_view event, const nlohmann::json& payload) {
    std::vector<std::pair<nlohmann::json, std::string>> deliveries;
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        if (!sink_) return;
        sink = sink_;
        for (const auto& [id, subscription] : subscriptions_) {
            if (subscription.event != event) continue;
            deliveries.emplace_back(nlohmann::json{{"event", subscription.event},
                                                   {"id", id},
                                                   {"handler", subscription.handler},
                                                   {"payload", payload}},
                                    subscription.page);
        }
    }
    for (const auto& [delivery, page] : deliveries) sink(delivery, page);
}

void PageBridge::set_sink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void PageBridge::reset_subscriptions() {
    std::lock_guard lock(mutex_);
    subscriptions_.clear();
    pages_.clear();
}

std::vector<std::int64_t> PageBridge::page_following(const std::string& page, const std::string& load) {
    std::lock_guard lock(mutex_);
    forget_gone_pages(clock::monotonic_ms());
    Page& known = pages_[page];
    ++known.streams;
    if (!load.empty() && known.load != load) {
        end_subscriptions_of(page, load);
        known.load = load;
    }
    std::vector<std::int64_t> held;
    for (const auto& [id, subscription] : subscriptions_)
        if (subscription.page == page && subscription.load == known.load) held.push_back(id);
    return held;
}

void PageBridge::page_left(const std::string& page) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock::monotonic_ms();
    if (auto it = pages_.find(page); it != pages_.end() && it->second.streams > 0 && --it->second.streams == 0)
        it->second.left_ms = now;
    forget_gone_pages(now);
}

void PageBridge::forget_gone_pages(std::int64_t now) {
    for (auto it = pages_.begin(); it != pages_.end();) {
        if (it->second.streams > 0 || now - it->second.left_ms < page_gone_.count()) {
            ++it;
            continue;
        }
        end_subscriptions_of(it->first, {});
        it = pages_.erase(it);
    }
}

void PageBridge::end_subscriptions_of(const std::string& page, const std::string& load) {
    std::erase_if(subscriptions_, [&](const auto& entry) {
        return entry.second.page == page && (load.empty() || entry.second.load != load);
    });
}

}  // namespace nuvra
