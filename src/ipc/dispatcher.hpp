#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ipc/claim_fence.hpp"
#include "ipc/command.hpp"

namespace nuvra::ipc {

// Hands the page's calls to their commands.
class Dispatcher {
public:
    using Responder = std::move_only_function<void(Reply)>;
    // Told just before the call is answered, when its body never ran because no thread took it (the
    // program stops, or no thread can be started): that answer is a refusal, not how the command ended.
    using NotTaken = std::move_only_function<void()>;

    Dispatcher(const CommandTable& table, AppState& state, Shell& shell, Runtime& runtime)
        : table_(table), state_(state), shell_(shell), runtime_(runtime) {}

    // Returns false, leaving `respond` untouched, when `name` is no command. Otherwise the command runs
    // on a thread of the runtime (a synchronous body on the sync pool, an asynchronous one on the async
    // runtime) and `respond` is called there, exactly once, with its reply. A call made under `claims`
    // runs only while each of them is current (the application state's ClaimFence); otherwise it is
    // answered with the fence's refusal and its body does not run. A call no thread takes is refused
    // "the application is shutting down", after `not_taken`.
    bool dispatch(const std::string& name, Json args, Responder& respond, std::vector<CallClaim> claims = {},
                  NotTaken not_taken = {});

    // dispatch(), answering an unknown name with "Command {} not found".
    void handle(const std::string& name, Json args, Responder respond, std::vector<CallClaim> claims = {},
                NotTaken not_taken = {});

    // The host could not hand `reply`, the answer of a call of `name`, to the page that made the call (it
    // was left or loaded anew). A value is given to the command's Unanswered, if it has one, on a thread of
    // the sync pool; an error, or a command without one, needs nothing.
    void unanswered(const std::string& name, const Reply& reply);

    // Whether the command `name` takes back what its calls made for a page that never took their answer.
    bool takes_back(std::string_view name) const;

private:
    const CommandTable& table_;
    AppState& state_;
    Shell& shell_;
    Runtime& runtime_;
};

// The longest error text a call is answered with. A longer one (a refusal that quoted a value from outside
// whole) is cut to its first this many characters, "…" and its length; every shorter one stays as it is.
inline constexpr std::size_t kLongestErrorChars = 16 * 1024;
Reply bounded(Reply reply);

// Command names are 11 to 38 bytes long; anything else is refused without a lookup.
inline constexpr std::size_t kShortestCommandName = 11;
inline constexpr std::size_t kLongestCommandName = 38;

}  // namespace nuvra::ipc
