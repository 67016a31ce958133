#pragma once

// The command surface: a table of named commands, each synchronous or asynchronous, with typed
// argument reading shared by every command.

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/thread_pool.hpp"
#include "core/app_state.hpp"
#include "host/shell.hpp"
#include "ipc/claim_fence.hpp"

namespace nuvra::ipc {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
// A command's answer: its JSON value (records keep their field order) or its error text.
using Reply = std::expected<OrderedJson, std::string>;
// What a command body may return in place of a Reply: its value, written as JSON by add(), or its error text.
template <class T>
using Answer = std::expected<T, std::string>;

enum class CommandKind { Sync, Async };

inline constexpr std::string_view kTooManyWaiting =
    "too many calls are waiting for their work to end; try again once some have ended";

// A call refused at once because its pool has its most waiting threads already; what() is kTooManyWaiting.
class WaitRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The pools of the process: the async runtime that runs asynchronous commands, the pool that runs the
// bodies of synchronous commands, and the blocking pool to which commands hand model calls, HTTP, sidecar
// and process work. All are elastic: every command in flight has a thread of its own, so a slow one never
// holds up another (nor the window's main loop), and every piece of blocking work runs at once. A thread
// that waits on the network (inside the HTTP client) or on the blocking pool's result does not count
// against its pool's limit, so local work always finds a thread however many calls wait on a cloud that
// does not answer; up to kWaitingThreads such waits per pool, and a request beyond them fails at once.
// The limits only stop a runaway; idle threads are reused, and end after a while.
struct Runtime {
    static constexpr std::size_t kAsyncThreads = 256;
    static constexpr std::size_t kBlockingThreads = 512;
    static constexpr std::size_t kWaitingThreads = 1024;

    ThreadPool async_pool;
    ThreadPool sync_pool;
    ThreadPool blocking_pool;

    Runtime() : Runtime(kAsyncThreads, kBlockingThreads) {}
    // Pools of at most the given numbers of working threads; synchronous commands get as many as
    // asynchronous ones.
    Runtime(std::size_t async_threads, std::size_t blocking_threads, std::size_t waiting_threads = kWaitingThreads)
        : async_pool("nuvra-async", ThreadPool::Elastic{.max_threads = async_threads, .max_waiting = waiting_threads}),
          sync_pool("nuvra-sync", ThreadPool::Elastic{.max_threads = async_threads, .max_waiting = waiting_threads}),
          blocking_pool("nuvra-blocking",
                        ThreadPool::Elastic{.max_threads = blocking_threads, .max_waiting = waiting_threads}) {}
    ~Runtime() { shutdown(); }

    // Commands still running finish while the blocking pool still takes their work; then no pool takes
    // any more. Idempotent.
    void shutdown() {
        async_pool.shutdown();
        sync_pool.shutdown();
        blocking_pool.shutdown();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `fn` on the blocking pool and waits for its result, as an outside wait of the calling worker;
    // `fn` works under the claims of the call the calling thread works for. When the calling worker's
    // pool has its most waits already, `fn` does not run and WaitRefused is thrown at once; a pool that no
    // longer takes work gives std::future_error.
    template <class Fn>
    auto run_blocking(Fn&& fn) -> std::invoke_result_t<std::decay_t<Fn>&> {
        const ThreadPool::OutsideWait waiting;
        if (!waiting.admitted()) throw WaitRefused(std::string(kTooManyWaiting));
        return blocking_pool
            .submit([fn = std::forward<Fn>(fn), claims = current_call_claims()]() mutable {
                const CallClaimsScope scope(claims);
                return fn();
            })
            .get();
    }
};

struct CommandContext {
    AppState& state;
    Shell& shell;
    Runtime& runtime;
    std::string_view command;
};

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key_text(std::string_view command, std::string_view key);

// Reads the named arguments of one call: a required argument must be present (null is read by its type);
// an optional one (std::optional<T>) is absent when missing or null.
class ArgReader {
public:
    ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

    template <class T>
    std::expected<T, std::string> read(std::string_view key) const {
        const Json* value = find(key);
        if constexpr (json_record::IsOptional<T>::value) {
            if (!value || value->is_null()) return T{};
        } else {
            if (!value) return std::unexpected(invalid_args_text(key, command_, missing_key_text(command_, key)));
        }
        auto read = json_record::from_value<T>(*value);
        if (!read) return std::unexpected(invalid_args_text(key, command_, read.error()));
        return std::move(*read);
    }

private:
    const Json* find(std::string_view key) const {
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }

    std::string_view command_;
    const Json& args_;
};

namespace detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    using Result = R;
    using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Params = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class E>
std::string error_text(const E& error) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>) {
        return std::string(std::string_view(error));
    } else {
        return error.display();
    }
}

template <class T>
OrderedJson value_json(const T& value) {
    return json_record::write(value);
}

// Turns what a command body returned into its reply.
template <class R>
Reply to_reply(R&& result) {
    using Plain = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<Plain, Reply>) {
        return std::forward<R>(result);
    } else if constexpr (IsExpected<Plain>::value) {
        if (!result) return std::unexpected(error_text(result.error()));
        if constexpr (std::is_void_v<typename Plain::value_type>) {
            return OrderedJson(nullptr);
        } else {
            return value_json(*result);
        }
    } else {
        return value_json(result);
    }
}

}  // namespace detail

class CommandTable {
public:
    using Handler = std::function<Reply(const CommandContext&, const Json& args)>;
    // Undoes what a call did when its value reached no page (the page was left or reloaded before the
    // answer came): a command whose value stands for something made for that page alone, such as a staged
    // draft, removes it here. Given the value the command answered.
    using Unanswered = std::function<void(const CommandContext&, const OrderedJson& value)>;

    struct Entry {
        std::string name;
        CommandKind kind;
        Handler handler;
        Unanswered unanswered;
    };

    // Adds a command whose handler reads its own arguments. A name outside 11..38 bytes, which the
    // dispatcher would never look up, or a name already taken is refused: the command is left out and the
    // reason kept in refusals().
    void add(std::string name, CommandKind kind, Handler handler);

    // Adds a command whose body takes (const CommandContext&, P1, P2, ...): the arguments are read by the
    // keys given, in order, as P1, P2, ...; the first that fails answers the call and the body does not run.
    // The body returns a value, or std::expected<T, E> with E a text or an error with display().
    // Refused like the other add(), and also when the keys do not match the body's parameters one to one.
    template <class Fn>
    void add(std::string name, CommandKind kind, std::initializer_list<std::string_view> keys, Fn body) {
        using Params = typename detail::Signature<Fn>::Params;
        constexpr std::size_t arity = std::tuple_size_v<Params> - 1;
        std::vector<std::string> names(keys.begin(), keys.end());
        if (names.size() != arity) {
            refuse(fmt::format("command `{}` names {} argument keys, but its body takes {}", name,
                               names.size(), arity));
            return;
        }
        add(std::move(name), kind,
            [names = std::move(names), body = std::move(body)](const CommandContext& ctx,
                                                               const Json& args) -> Reply {
                return call_with_args<Params>(ctx, args, names, body, std::make_index_sequence<arity>{});
            });
    }

    // Sets what undoes a call of the command `name`, already added, whose value reached no page.
    void on_unanswered(std::string_view name, Unanswered undo);

    // Why each refused command was left out, in the order of the attempts. A surface with any refusal is
    // broken: start-up stops on it.
    const std::vector<std::string>& refusals() const { return refusals_; }

    const Entry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    template <class Params, class Fn, std::size_t... I>
    static Reply call_with_args(const CommandContext& ctx, const Json& args, const std::vector<std::string>& names,
                                const Fn& body, std::index_sequence<I...>) {
        const ArgReader reader(ctx.command, args);
        std::tuple<std::optional<std::tuple_element_t<I + 1, Params>>...> values;
        std::string failure;
        // Read in parameter order, stopping at the first failure.
        const bool ok = (... && [&] {
            auto read = reader.read<std::tuple_element_t<I + 1, Params>>(names[I]);
            if (!read) {
                failure = std::move(read.error());
                return false;
            }
            std::get<I>(values).emplace(std::move(*read));
            return true;
        }());
        if (!ok) return std::unexpected(std::move(failure));
        return detail::to_reply(body(ctx, std::move(*std::get<I>(values))...));
    }

    void refuse(std::string reason) { refusals_.push_back(std::move(reason)); }

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> refusals_;
};

// The names every file of command bodies uses unqualified, brought in at once with
// `using namespace ipc::command_names;`.
namespace command_names {
using ipc::Answer;
using ipc::CommandContext;
using ipc::CommandKind;
using ipc::Reply;
}  // namespace command_names

}  // namespace nuvra::ipc
