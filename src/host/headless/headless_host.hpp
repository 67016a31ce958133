#pragma once

// The program without a window: the page is served over loopback HTTP to any browser that holds the
// address printed at start-up, for scripted runs and end-to-end tests.
//
//   GET  /, /index.html, any page path   the embedded page (index.html loads /__nuvra/bridge.js first)
//   GET  /__nuvra/bridge.js              the page bridge script
//   POST /ipc/<percent-encoded name>     one call; JSON object body; {"ok":true,"value":...} or
//                                        {"ok":false,"error":"..."}; ?claims=<JSON> names the claims it is
//                                        made under (ipc::ClaimFence), ?call=<id> its id, under which it
//                                        may be sent again and never runs twice (call_ledger.hpp): with
//                                        &again=1 it runs only when it surely never arrived, with &ask=1
//                                        never; either is otherwise answered with what became of it, and
//                                        refused (400) without an id
//   GET  /events?page=<id>&load=<id>     "data: <delivery>" lines, one per event delivery of the page's
//                                        own subscriptions; the page counts as alive while its stream is
//                                        open (ipc::PagePresence); a new load of the page ends the
//                                        subscriptions of its load before (PageBridge::page_following)
//   GET  /asset/<percent-encoded path>   a local file inside the workspaces directory
//   GET  /open/<percent-encoded path>    a file the page opens, shown or downloaded (open_route.hpp)
//
// /ipc, /events, /asset and /open need the token, as "Authorization: Bearer <token>" or "?token=<token>"
// (401 otherwise); every request must name the bound address in its Host header (403 otherwise). Both
// are checked on a request's head, before its body is read; a body may take at most 512 MiB (413
// otherwise). Requests are read whole under deadlines by the intake (request_intake.hpp) before a
// worker answers them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/headless/request_intake.hpp"
#include "host/host.hpp"
#include "host/page_bridge.hpp"

namespace nuvra::host {

struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // When `port` is taken, any free port rather than a failure.
    bool or_any_free = false;
};

// "127.0.0.1:<port>" or "127.0.0.1" (any free port). Only the loopback address 127.0.0.1 is accepted.
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// The address the headless host listened on last for the data root whose config folder is `config_dir`
// (its file "headless-address"), to be used again while it is free, any free port when it is not.
// Without such a file, or with one that does not read as a loopback address, any free port.
ListenAddress last_listen_address(const std::filesystem::path& config_dir);

// Keeps "127.0.0.1:<port>" as that address; the file is replaced whole or not at all.
std::expected<void, std::string> keep_listen_address(const std::filesystem::path& config_dir, std::uint16_t port);

class HeadlessHost final : public Host {
public:
    // Binds the listening socket at once, so that a refused address or a taken port fails here and the
    // port is known before run(). Connections wait until run() serves. `token` is the page's secret (the
    // one kept for the data root, page_token.hpp); without one the host makes a new one. `calls_file` is
    // where the calls that start are noted for the program's next start (call_journal.hpp); without one
    // they are not.
    static std::expected<std::unique_ptr<HeadlessHost>, std::string> create(
        CoreParts core, const ListenAddress& address = {}, const IntakeLimits& limits = {}, std::string token = {},
        const std::filesystem::path& calls_file = {});
    ~HeadlessHost() override;
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    // Runs the set-up callback, prints "NUVRA_HEADLESS_URL=<page_url()>" on standard output, serves
    // until SIGINT, SIGTERM or stop(), then stops taking requests, calls main_destroyed and waits for the
    // requests still being answered. 0, or 1 when the set-up failed.
    // The set-up and main_destroyed run on the thread that calls run(); commands run on the runtime.
    int run(Callbacks callbacks) override;

    // Ends run() as a signal would. Any thread; a stop requested before run() ends it at once.
    void stop();

    std::uint16_t port() const;
    // The page's secret: the one given to create(), else 64 lower-case hex characters new for this host.
    const std::string& token() const;
    // "http://127.0.0.1:<port>/?token=<token>"
    std::string page_url() const;
    PageBridge& bridge();

    // There is no window: the window requests do nothing.
    bool has_main_window() override { return false; }
    void show_main() override {}
    void unminimize_main() override {}
    void focus_main() override {}
    void emit(std::string_view event, const nlohmann::json& payload) override;
    // <exe dir>/../share/nuvra_ai_assistant when it exists, else the executable's own directory.
    std::expected<std::filesystem::path, std::string> resource_dir() override;

private:
    struct Impl;
    HeadlessHost();
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::host
