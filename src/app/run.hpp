#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvra {

namespace ipc {
class CommandTable;
}

struct RunOptions {
    // The program's arguments (argv[0] first) with the host flags below already taken out.
    std::vector<std::string> args;
    // No window: the page is served on loopback for a browser (tests, scripted checks).
    bool headless = false;
    // --listen as given; without it the headless host listens where it did last on this data root.
    std::optional<std::string> listen;
    // --new-token: the headless page's kept token is replaced by a new one (pages opened before, and
    // their bookmarks, are refused from then on).
    bool new_token = false;
    // Development builds only: keep secrets in memory for this run instead of the keyring.
    bool memory_credentials = false;
};

// Takes the host flags (--headless, --listen ADDR, --new-token, and in development builds --credentials
// memory) out of argv; everything else stays for the application.
RunOptions parse_run_options(int argc, char** argv);

// Registers commands with a table; start-up passes register_all_commands.
using CommandRegistrar = void (*)(ipc::CommandTable&);

// Registers the command surface on a thread of its own. When a registration throws or is refused, says
// on standard error what failed, then that the application context failed, and exits with status 101.
void build_command_table(ipc::CommandTable& table, CommandRegistrar register_commands);

// Builds the application, runs its host until the window closes (headless: until SIGINT/SIGTERM) and
// returns the process's exit status.
int run(RunOptions options);

}  // namespace nuvra
