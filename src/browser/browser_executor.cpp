#include "browser/browser_executor.hpp"

#include <unistd.h>

#include <csignal>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/sidecar_reply.hpp"
#include "common/text.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct BrowserProcess {
    process::Child child;
};

namespace {

constexpr std::string_view kScriptPath = "executors/browser/browser-sidecar.mjs";
constexpr std::string_view kRuntimeName = "runtime/node";
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
// How long the sidecar gets to close its browsers on SIGTERM before everything is killed.
constexpr std::chrono::milliseconds kKillGrace{3000};

BrowserExecutorError no_answer(std::chrono::milliseconds budget) {
    return BrowserExecutorError::process(
        fmt::format("browser sidecar did not answer within {}", text::duration_text(budget)));
}

}  // namespace

BrowserResult<std::shared_ptr<BrowserExecutorService>> BrowserExecutorService::create(
    const stdfs::path& modules_dir, const stdfs::path& resource_dir, const stdfs::path& profiles_dir,
    const stdfs::path& temp_dir) {
    std::error_code ec;
    stdfs::create_directories(profiles_dir, ec);
    if (ec) return std::unexpected(BrowserExecutorError::io(os_error_text(ec)));
    const stdfs::path downloads_dir = temp_dir / "browser-downloads";
    stdfs::create_directories(downloads_dir, ec);
    if (ec) return std::unexpected(BrowserExecutorError::io(os_error_text(ec)));

    stdfs::path script = modules_dir / kScriptPath;
    if (!fs::is_file(script)) script = resource_dir / kScriptPath;
#ifdef NUVRA_SOURCE_TREE
    if (!fs::is_file(script)) script = stdfs::path(NUVRA_SOURCE_TREE) / kScriptPath;
#endif
    if (!fs::is_file(script))
        return std::unexpected(
            BrowserExecutorError::process(fmt::format("browser sidecar is missing: {}", script.string())));
    stdfs::path node = script.parent_path() / kRuntimeName;
    if (!fs::is_file(node))
        return std::unexpected(BrowserExecutorError::process("客户程序包缺少Node运行组件。"));

    return std::shared_ptr<BrowserExecutorService>(
        new BrowserExecutorService(std::move(script), std::move(node), profiles_dir, downloads_dir));
}

BrowserExecutorService::BrowserExecutorService(stdfs::path script, stdfs::path node, stdfs::path profiles_dir,
                                               stdfs::path downloads_dir)
    : script_(std::move(script)),
      node_(std::move(node)),
      profiles_dir_(std::move(profiles_dir)),
      downloads_dir_(std::move(downloads_dir)) {}

// No call is under way: each holds the service.
BrowserExecutorService::~BrowserExecutorService() { discard_process(); }

std::optional<pid_t> BrowserExecutorService::sidecar_pid() {
    std::unique_lock lock(slot_mutex_, std::try_to_lock);
    if (!lock || !slot_) return std::nullopt;
    return slot_->child.pid();
}

BrowserResult<std::unique_ptr<BrowserProcess>> BrowserExecutorService::spawn() const {
    process::SpawnOptions options;
    options.argv = {node_.string(), script_.string(), "--profiles", profiles_dir_.string(), "--downloads",
                    downloads_dir_.string()};
    options.stdin_mode = process::Stdio::Pipe;
    options.stdout_mode = process::Stdio::Pipe;
    options.stderr_mode = process::Stdio::Inherit;
    options.max_line_bytes = kMaxReplyBytes;
    options.env = browser_executor::sidecar_environment();
    auto child = process::Child::spawn(std::move(options));
    if (!child)
        return std::unexpected(BrowserExecutorError::process(
            fmt::format("cannot start Node browser executor: {}", child.error().io_text())));
    return std::make_unique<BrowserProcess>(BrowserProcess{std::move(*child)});
}

void BrowserExecutorService::discard_process() {
    if (!slot_) return;
    // The browsers are the sidecar's children; once it is gone they would belong to nobody.
    const std::vector<pid_t> below = process::descendants(slot_->child.pid());
    (void)slot_->child.kill(kKillGrace);
    for (pid_t pid : below) ::kill(pid, SIGKILL);
    slot_.reset();
}

BrowserResult<Json> BrowserExecutorService::execute(const FileToolService& files, BrowserToolRequest request,
                                                    std::chrono::milliseconds timeout) {
    std::optional<Destination> place;
    if (auto valid = validate_browser_request(request, files, &place); !valid)
        return std::unexpected(std::move(valid.error()));
    Json value;
    try {
        value = browser_request::to_json(request);
    } catch (const Json::exception& error) {
        return std::unexpected(BrowserExecutorError::protocol(error.what()));
    }
    const std::uint64_t id = browser_executor::next_request_id();
    value["id"] = id;
    if (!place) return call(value, timeout);

    // The sidecar cannot walk below a root without following links, so it writes the file it makes into
    // its downloads folder under the request's id; the file is put in place here, below the folder of
    // the destination as validation reached it.
    const stdfs::path staged = downloads_dir_ / browser_executor::staged_file_name(id);
    const auto discard_staged = [&] { ::unlink(staged.c_str()); };
    discard_staged();  // a leftover of an earlier run under the same id
    auto reply = call(value, timeout);
    if (reply) {
        if (auto placed = put_staged(staged, *place); !placed) reply = std::unexpected(std::move(placed.error()));
    }
    discard_staged();
    return reply;
}

BrowserResult<void> BrowserExecutorService::put_staged(const stdfs::path& staged, const Destination& place) const {
    auto opened = fs::open_regular(staged);
    if (!opened) {
        // Nothing staged: the operation made no file.
        if (opened.error().code == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(BrowserExecutorError::io(opened.error().display()));
    }
    auto placed = place.put_copy(opened->fd);
    if (placed) return {};
    if (placed.error().code == std::errc::file_exists)
        return std::unexpected(BrowserExecutorError::invalid_argument("destination already exists"));
    return std::unexpected(browser_request::destination_failure(placed.error(), place));
}

BrowserResult<Json> BrowserExecutorService::call(const Json& request, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    const auto id_value = request.is_object() ? request.find("id") : request.end();
    if (!request.is_object() || id_value == request.end() || !id_value->is_number_unsigned())
        return std::unexpected(BrowserExecutorError::protocol("request id is missing"));
    const std::uint64_t id = id_value->get<std::uint64_t>();

    std::unique_lock lock(slot_mutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return std::unexpected(no_answer(timeout));

    std::string line;
    try {
        line = request.dump();
    } catch (const Json::exception& error) {
        return std::unexpected(BrowserExecutorError::protocol(error.what()));
    }
    return exchange(line, id, deadline, timeout);
}

BrowserResult<Json> BrowserExecutorService::exchange(const std::string& line, std::uint64_t id,
                                                     Clock::time_point deadline, std::chrono::milliseconds budget) {
    using Kind = process::ProcessError::Kind;
    const auto left = [deadline] {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        return std::max(rest, std::chrono::milliseconds(0));
    };
    // From here on a failure that leaves the pipe out of step with the requests (an unread reply, a
    // stray line, a child that holds its request) gives the child up: kept, it would spoil every later
    // request and keep its profiles locked.
    const auto given_up = [&](BrowserExecutorError error) {
        discard_process();
        return std::unexpected(std::move(error));
    };

    // A child that ended between requests is replaced before anything is written.
    if (auto ready = process::ready_child(slot_, [this] { return spawn(); }); !ready)
        return std::unexpected(std::move(ready.error()));

    if (auto written = slot_->child.write_line(line, left()); !written) {
        if (written.error().kind == Kind::Timeout) return given_up(no_answer(budget));
        // The child could not take the line, so it never saw the request: one fresh child gets it.
        auto started = spawn();
        if (!started) return std::unexpected(std::move(started.error()));
        discard_process();
        slot_ = std::move(*started);
        if (auto again = slot_->child.write_line(line, left()); !again) {
            if (again.error().kind == Kind::Timeout) return given_up(no_answer(budget));
            return std::unexpected(BrowserExecutorError::io(again.error().io_text()));
        }
    }

    auto reply = slot_->child.read_line(left());
    if (!reply) {
        switch (reply.error().kind) {
            case Kind::Timeout:
                return given_up(no_answer(budget));
            case Kind::Closed:
                // Not sent again: the child may have acted on it before it died.
                return given_up(BrowserExecutorError::process("browser sidecar exited"));
            case Kind::LineTooLong:
                return given_up(BrowserExecutorError::io(
                    fmt::format("browser reply line exceeds {} bytes", kMaxReplyBytes)));
            default:
                return given_up(BrowserExecutorError::io(reply.error().io_text()));
        }
    }
    auto decoded = sidecar_reply::read(*reply, id);
    switch (decoded.kind) {
        case sidecar_reply::Kind::Result:
            return std::move(decoded.result);
        case sidecar_reply::Kind::Failure:
            return std::unexpected(BrowserExecutorError::process(decoded.error.value_or("unknown browser error")));
        case sidecar_reply::Kind::Io:
            return given_up(BrowserExecutorError::io(decoded.what));
        case sidecar_reply::Kind::Protocol:
            break;
    }
    return given_up(BrowserExecutorError::protocol(decoded.what));
}

namespace browser_executor {

std::uint64_t next_request_id() {
    static std::atomic<std::uint64_t> sequence{1};
    return sequence.fetch_add(1);
}

std::string staged_file_name(std::uint64_t id) { return fmt::format("request-{}.part", id); }

std::vector<process::EnvChange> sidecar_environment(bool development) {
    return process::without_test_switches(
        {"NUVRA_BROWSER_FAULT", "NUVRA_BROWSER_CAPTURE_FIXTURE", "NUVRA_BROWSER_PLATFORM_FIXTURE"},
        development);
}

}  // namespace browser_executor

}  // namespace nuvra
