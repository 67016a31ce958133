#pragma once

#include <expected>
#include <string>
#include <vector>

#include <memory>

#include "core/app_state.hpp"
#include "host/credential_store.hpp"
#include "host/opener.hpp"
#include "host/shell.hpp"
#include "ipc/command.hpp"

namespace nuvra::startup {

// The set-up procedure: creates the data root and every service in a fixed order and hands each to the
// application state. All or nothing: the first failing step's error text is returned, and the values
// created so far are released in the reverse order of their creation.
struct SetupOptions {
    // Where the services keep their secrets (the keyring, or memory for a test run).
    std::shared_ptr<CredentialStore> credentials;
    // How addresses reach the user's browser (the desktop's default handler, or a log line headless).
    std::shared_ptr<opener::Launcher> launcher;
    // Where the background work started at the end of set-up runs (the capability refresh); none is
    // started without it.
    ipc::Runtime* runtime = nullptr;
};

std::expected<void, std::string> run_setup(AppState& state, Shell& shell, const SetupOptions& options,
                                           const std::vector<std::string>& startup_urls);

// The window "main" is being destroyed: the messaging connectors stop, then the module sidecars.
void on_main_destroyed(AppState& state);

// An open-URL notification or the start-up links: when every entry is a URL, only the last one is
// offered to the held deep links (accept_deep_link's answer); an empty or unreadable list is ignored
// (false).
std::expected<bool, std::string> accept_last_url(AppState& state, Shell& shell, const std::vector<std::string>& urls);

}  // namespace nuvra::startup
