#pragma once

// The page side of a host, shared by the window and the headless host: the page's calls (the
// application's commands and the shell's own "plugin:" commands), event subscriptions, and the
// delivery of events to the page. Hosts only carry messages.
//
// The page script (bridge_script()) speaks one of two transports, chosen when it starts:
//  - WebKit: when window.webkit.messageHandlers.nuvra exists, each call is posted there as the JSON
//    text {"id": n, "cmd": name, "args": {...}, "key": k, "claims": [...]}, k being the key the host gave
//    bridge_script(); the host drops every message without it. The host answers by running
//    window.__NUVRA__.__reply(n, ok, value) (value: the command's value, or its error text when ok is
//    false) and delivers each event by running window.__NUVRA__.__deliver(delivery).
//  - HTTP (the headless host): POST /ipc/<percent-encoded name>?call=<call id>&claims=<JSON, encoded>
//    with the JSON arguments and "Authorization: Bearer <token>", answered {"ok":true,"value":...} or
//    {"ok":false,"error":"..."}; a call sent again under its id (the page was away when its answer
//    came) gets the answer of the call made first, which never runs twice;
//    events arrive on GET /events?page=<page id>&load=<load id> as "data: <delivery>" lines. The token is
//    the page URL's ?token=. Each subscription names its page and that page's load (a reload goes on as
//    the same page under a new load), so that a page hears its own events only, and a page's new load
//    ends the subscriptions of its load before and of no other page. A call's arguments may be given as a Blob of their JSON text (a staged file's
//    worth), sent as the body as it is; over WebKit it is joined into the message as it is.
// Local files are addressed as asset://localhost/<encoded path> (WebKit) or
// <origin>/asset/<encoded path>?token=<token> (HTTP).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/opener.hpp"
#include "ipc/dispatcher.hpp"

namespace nuvra {

class PageBridge {
public:
    // Carries one event delivery to the page `page` (empty: every page): {"event": name,
    // "id": subscription id, "handler": page callback id, "payload": value}.
    using Sink = std::function<void(const nlohmann::json& delivery, const std::string& page)>;

    // The subscriptions of a page that has followed no event stream for this long are ended: the page
    // is gone (a tab closed or crashed). A page that comes back finds its subscriptions ended (see
    // page_following) and makes them again.
    static constexpr std::chrono::milliseconds kPageGone{120'000};

    PageBridge(ipc::Dispatcher& dispatcher, opener::Launcher& launcher, std::filesystem::path workspaces_dir,
               std::chrono::milliseconds page_gone = kPageGone);

    // One call from the page, made under `claims` (the page's claims on the work it is for: refused once
    // one of them is taken over, see ipc::ClaimFence). "plugin:event|listen" ({event, target, handler},
    // and from a page in a browser its `page` and `load` ids), "plugin:event|unlisten", "plugin:app|version",
    // "plugin:opener|open_url", "plugin:opener|open_path" and "plugin:opener|reveal_item_in_dir" are
    // answered here under their scopes (a path opened or revealed must lie below the workspaces); any
    // other "plugin:" name is refused; every other name goes to the dispatcher. The shell's own commands
    // are answered before this returns. `not_taken` as for ipc::Dispatcher::dispatch.
    void call(const std::string& name, nlohmann::json args, ipc::Dispatcher::Responder respond,
              std::vector<ipc::CallClaim> claims = {}, ipc::Dispatcher::NotTaken not_taken = {});

    // The answer of a call could not be handed to the page that made it (that page was left or loaded
    // anew): the command undoes what stood only for that page (ipc::Dispatcher::unanswered).
    void unanswered(const std::string& name, const ipc::Reply& reply);
    // Whether unanswered() takes anything back for calls of `name`.
    bool takes_back(std::string_view name) const;

    // A core event to every subscription of `event` (and shell events such as file drops). Any thread.
    void emit(std::string_view event, const nlohmann::json& payload);

    // Set before the page loads; deliveries made while no sink is set are dropped.
    void set_sink(Sink sink);

    // The window's page was loaded anew: its callbacks are gone, so every subscription ends.
    void reset_subscriptions();

    // An event stream of the page `page`, loaded as `load`, opens: the subscriptions of the page's
    // other loads end (those of its load before, which a reload replaces), and the page counts as there
    // until its last stream closes. An empty `load` names no load and ends nothing. Answers the ids of
    // the subscriptions that the page holds (of its present load).
    std::vector<std::int64_t> page_following(const std::string& page, const std::string& load);
    // One of the page's event streams closed.
    void page_left(const std::string& page);

    const std::filesystem::path& workspaces_dir() const { return workspaces_dir_; }

private:
    struct Subscription {
        std::string event;
        std::int64_t handler;
        // Empty for a subscription of every page (the window's).
        std::string page;
        std::string load;
    };

    struct Page {
        // The load that followed the events last.
        std::string load;
        int streams = 0;
        // When its last stream closed, or it subscribed without a stream open (monotonic).
        std::int64_t left_ms = 0;
    };

    ipc::Reply call_shell(const std::string& name, const nlohmann::json& args);
    ipc::Reply listen(const std::string& name, const nlohmann::json& args);
    ipc::Reply unlisten(const std::string& name, const nlohmann::json& args);
    ipc::Reply open_url(const std::string& name, const nlohmann::json& args);
    ipc::Reply open_path(const std::string& name, const nlohmann::json& args);
    ipc::Reply reveal(const std::string& name, const nlohmann::json& args);

    ipc::Dispatcher& dispatcher_;
    opener::Launcher& launcher_;
    std::filesystem::path workspaces_dir_;
    std::mutex mutex_;
    // Ends the subscriptions of the pages gone for kPageGone, and forgets those pages. Under mutex_.
    void forget_gone_pages(std::int64_t now);
    // Ends the subscriptions of `page` whose load is not `load` (all of them for an empty one). Under mutex_.
    void end_subscriptions_of(const std::string& page, const std::string& load);

    std::map<std::int64_t, Subscription> subscriptions_;
    std::map<std::string, Page, std::less<>> pages_;
    std::chrono::milliseconds page_gone_;
    std::int64_t next_id_ = 1;
    Sink sink_;
};

// The script the host places in the page before it starts: defines window.__NUVRA__ (invoke, listen,
// convertFileSrc, webviewLabel, shellFileDrops: whether the host reports dropped files as events;
// onConnection: what the page knows of its program, "open", "restarted", "stopped" or "refused", told to
// a listener;
// openFileSrc, on the HTTP transport only: the address under which the browser opens a file; pageId:
// the page's own id, which its reload takes over) over the host's transport and intercepts link clicks
// for the opener.
// `message_key` is the secret that the WebKit transport's messages carry; the HTTP transport needs none.
// `load_id_prefix` begins the page's load id (the headless host's "load-<run id>-<load number>-"); the
// page adds a random part. Without it the load id names no run.
std::string bridge_script(std::string_view message_key = {}, std::string_view load_id_prefix = {});

}  // namespace nuvra
