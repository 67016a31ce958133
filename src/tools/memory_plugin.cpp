#include "tools/memory_plugin.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/sidecar_reply.hpp"
#include "common/text.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// The running sidecar. Its standard error is drained by the child's own thread, keeping the latest bytes
// for the exit message.
struct MemoryProcess {
    process::Child child;
};

// ---------------------------------------------------------------- errors

std::string MemoryPluginError::display() const {
    switch (kind_) {
        case Kind::InvalidArgument:
            return fmt::format("invalid memory request: {}", text_);
        case Kind::Io:
            return fmt::format("memory plugin I/O failed: {}", text_);
        case Kind::Process:
            return fmt::format("memory plugin failed: {}", text_);
        case Kind::Protocol:
            return fmt::format("memory plugin protocol failed: {}", text_);
    }
    return text_;
}

std::string MemoryPluginError::debug() const {
    static constexpr std::array<std::string_view, 4> kNames{"InvalidArgument", "Io", "Process", "Protocol"};
    return fmt::format("{}({})", kNames[static_cast<std::size_t>(kind_)],
                       Json(text_).dump(-1, ' ', false, Json::error_handler_t::replace));
}

namespace {

constexpr std::string_view kScriptPath = "executors/memory/memory-sidecar.mjs";
constexpr std::string_view kRuntimePath = "executors/browser/runtime/node";
// Packages the sidecar needs beside it under node_modules. Ours is plain Node and needs none.
constexpr std::array<std::string_view, 0> kRequiredPackages{};
// The part of the sidecar's standard error kept for the exit message.
constexpr std::size_t kStderrKept = 16 * 1024;
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
// How long a child gets to end on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kKillGrace{1000};
// How long the exit message waits for the end of standard error once the child has ended.
constexpr std::chrono::milliseconds kStderrSettle{1000};

MemoryPluginError no_answer(std::chrono::milliseconds budget) {
    return MemoryPluginError::process(
        fmt::format("memory sidecar did not answer within {}", text::duration_text(budget)));
}

bool script_usable(const stdfs::path& script) {
    if (!fs::is_file(script) || !script.has_parent_path()) return false;
    const stdfs::path dir = script.parent_path();
    for (std::string_view package : kRequiredPackages)
        if (!fs::is_file(dir / "node_modules" / package / "package.json")) return false;
    return true;
}

// How an ended child ended, with what it wrote to standard error. A child that keeps running after
// closing its output is killed once `patience` has passed.
std::string sidecar_exit_message(MemoryProcess& sidecar, std::chrono::milliseconds patience) {
    auto ended = sidecar.child.wait(patience);
    if (!ended && ended.error().kind == process::ProcessError::Kind::Timeout) ended = sidecar.child.kill(kKillGrace);
    const std::string status =
        ended ? ended->display() : fmt::format("unknown status: {}", ended.error().io_text());
    const std::string written = sidecar.child.stderr_text(kStderrSettle);
    const std::string_view trimmed = text::trim(written);
    if (trimmed.empty()) return fmt::format("process exited with {}", status);
    return fmt::format("process exited with {}: {}", status, trimmed);
}

}  // namespace

// ---------------------------------------------------------------- service

MemoryResult<std::shared_ptr<MemoryPluginService>> MemoryPluginService::create(const stdfs::path& modules_dir,
                                                                               const stdfs::path& resource_dir,
                                                                               const stdfs::path& memory_dir) {
    std::error_code ec;
    stdfs::create_directories(memory_dir, ec);
    if (ec) return std::unexpected(MemoryPluginError::io(os_error_text(ec)));

    std::vector<stdfs::path> scripts{modules_dir / kScriptPath, resource_dir / kScriptPath};
    std::vector<stdfs::path> runtimes{resource_dir / kRuntimePath};
#ifdef NUVRA_SOURCE_TREE
    scripts.push_back(stdfs::path(NUVRA_SOURCE_TREE) / kScriptPath);
    runtimes.push_back(stdfs::path(NUVRA_SOURCE_TREE) / kRuntimePath);
#endif

    const stdfs::path* script = nullptr;
    for (const stdfs::path& candidate : scripts) {
        if (script_usable(candidate)) {
            script = &candidate;
            break;
        }
    }
    if (!script)
        return std::unexpected(MemoryPluginError::process(fmt::format(
            "memory sidecar or packaged dependencies are missing under {}", resource_dir.string())));

    const stdfs::path* runtime = nullptr;
    for (const stdfs::path& candidate : runtimes) {
        if (fs::is_file(candidate)) {
            runtime = &candidate;
            break;
        }
    }
    if (!runtime) return std::unexpected(MemoryPluginError::process("客户程序包缺少Node运行组件。"));

    return std::shared_ptr<MemoryPluginService>(new MemoryPluginService(*script, *runtime, memory_dir));
}

MemoryPluginService::MemoryPluginService(stdfs::path script, stdfs::path runtime, stdfs::path memory_dir)
    : script_(std::move(script)), runtime_(std::move(runtime)), memory_dir_(std::move(memory_dir)) {}

// No call is under way: each holds the service.
MemoryPluginService::~MemoryPluginService() {
    discard_child();
}

MemoryResult<std::unique_ptr<MemoryProcess>> MemoryPluginService::spawn() const {
    process::SpawnOptions options;
    options.argv = {runtime_.string(), script_.string(), "--data", memory_dir_.string()};
    options.stdin_mode = process::Stdio::Pipe;
    options.stdout_mode = process::Stdio::Pipe;
    options.stderr_mode = process::Stdio::Pipe;
    options.stderr_limit = kStderrKept;
    options.max_line_bytes = kMaxReplyBytes;
    auto child = process::Child::spawn(std::move(options));
    if (!child)
        return std::unexpected(MemoryPluginError::process(
            fmt::format("cannot start memory plugin: {}", child.error().io_text())));
    return std::make_unique<MemoryProcess>(MemoryProcess{std::move(*child)});
}

void MemoryPluginService::discard_child() {
    if (!slot_) return;
    (void)slot_->child.kill(kKillGrace);
    slot_.reset();
}

MemoryResult<Json> MemoryPluginService::call(Json request) {
    // The budget runs from here: waiting for the slot spends it too. Real time, as the child's waits are.
    const std::chrono::milliseconds budget = reply_timeout_.load();
    const Deadline deadline = std::chrono::steady_clock::now() + budget;

    if (request.is_null()) request = Json::object();
    if (!request.is_object()) return std::unexpected(MemoryPluginError::protocol("request must be a JSON object"));
    const std::uint64_t id = memory_plugin::next_request_id();
    request["id"] = id;
    std::string line;
    try {
        line = request.dump();
    } catch (const Json::exception& error) {
        return std::unexpected(MemoryPluginError::protocol(error.what()));
    }

    {
        std::unique_lock lock(slot_mutex_);
        const std::uint64_t hung_on_arrival = hung_children_;
        const bool claimable = slot_changed_.wait_until(
            lock, deadline, [&] { return !slot_claimed_ || hung_children_ != hung_on_arrival; });
        // A child given up while this call waited was holding the requests queued behind it: they fail
        // with it rather than each starting a child and waiting again.
        if (!claimable || hung_children_ != hung_on_arrival) return std::unexpected(no_answer(budget));
        slot_claimed_ = true;
    }
    struct Claim {
        MemoryPluginService& service;
        ~Claim() { service.release_slot(); }
    } claim{*this};
    return exchange(line, id, deadline, budget);
}

void MemoryPluginService::release_slot() {
    {
        std::lock_guard lock(slot_mutex_);
        slot_claimed_ = false;
    }
    slot_changed_.notify_all();
}

void MemoryPluginService::give_up_hung_child() {
    {
        std::lock_guard lock(slot_mutex_);
        ++hung_children_;
    }
    slot_changed_.notify_all();
    discard_child();
}

MemoryResult<Json> MemoryPluginService::exchange(const std::string& line, std::uint64_t id, Deadline deadline,
                                                 std::chrono::milliseconds budget) {
    using Kind = process::ProcessError::Kind;
    const auto left = [deadline] {
        const auto rest =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::max(rest, std::chrono::milliseconds(0));
    };
    // A child that takes no request or gives no reply in time is hung: kept, it would hold every
    // later request too.
    const auto hung = [&] {
        give_up_hung_child();
        return std::unexpected(no_answer(budget));
    };

    // The second try: a fresh child in the slot, with the request written to it.
    const auto write_to_fresh_child = [&]() -> std::optional<std::unexpected<MemoryPluginError>> {
        auto started = spawn();
        if (!started) return std::unexpected(std::move(started.error()));
        slot_ = std::move(*started);
        if (auto again = slot_->child.write_line(line, left()); !again) {
            if (again.error().kind == Kind::Timeout) return hung();
            return std::unexpected(MemoryPluginError::io(again.error().io_text()));
        }
        return std::nullopt;
    };

    // A child that ended between requests is replaced before anything is written.
    if (auto ready = process::ready_child(slot_, [this] { return spawn(); }); !ready)
        return std::unexpected(std::move(ready.error()));

    if (auto written = slot_->child.write_line(line, left()); !written) {
        if (written.error().kind == Kind::Timeout) return hung();
        discard_child();
        if (auto failed = write_to_fresh_child()) return *failed;
    }

    auto reply = slot_->child.read_line(left());
    if (!reply && reply.error().kind == Kind::Closed) {
        // The child died with the request: one fresh child gets the same line.
        std::string first = sidecar_exit_message(*slot_, left());
        slot_.reset();
        if (auto failed = write_to_fresh_child()) return *failed;
        reply = slot_->child.read_line(left());
        if (!reply && reply.error().kind == Kind::Closed) {
            std::string second = sidecar_exit_message(*slot_, left());
            slot_.reset();
            return std::unexpected(MemoryPluginError::process(
                fmt::format("memory sidecar exited after restart: {}; {}", first, second)));
        }
    }

    // From here on, a failure leaves the pipe out of step with the requests (an unread reply, a stray
    // line), so the child is given up and the next request starts a fresh one.
    if (!reply) {
        if (reply.error().kind == Kind::Timeout) return hung();
        discard_child();
        return std::unexpected(MemoryPluginError::io(reply.error().io_text()));
    }
    auto decoded = sidecar_reply::read(*reply, id);
    switch (decoded.kind) {
        case sidecar_reply::Kind::Result:
            return std::move(decoded.result);
        case sidecar_reply::Kind::Failure:
            return std::unexpected(MemoryPluginError::process(decoded.error.value_or("unknown memory error")));
        case sidecar_reply::Kind::Io:
            discard_child();
            return std::unexpected(MemoryPluginError::io(decoded.what));
        case sidecar_reply::Kind::Protocol:
            break;
    }
    discard_child();
    return std::unexpected(MemoryPluginError::protocol(decoded.what));
}

namespace memory_plugin {

std::uint64_t next_request_id() {
    static std::atomic<std::uint64_t> sequence{1};
    return sequence.fetch_add(1);
}

}  // namespace memory_plugin

}  // namespace nuvra
