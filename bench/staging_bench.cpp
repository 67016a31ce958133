// Staging a picked file as the browser page stages it: POST /ipc/save_chat_attachment to the real program
// (headless, on a temporary HOME) with the page's body, {"request":{"name":…,"mimeType":…,"bytes":"<the
// file as Base64>"}}, for a 20 MiB and a 100 MiB PDF, next to a plain copy of the same file
// (std::filesystem::copy_file, in this process). For each: the wall time, the program's CPU time (user +
// system of all its threads, from /proc/<pid>/stat) and its peak resident memory during the call over the
// file's size (VmHWM after the call less VmRSS before it, the peak reset through /proc/<pid>/clear_refs).
// The same files sent as a list of byte values ("bytes":[37,80,…]), the other form the command takes, and
// a 1 MiB one for a run against a program that builds such a list value by value.
//
// Then hostile calls of 512 MiB each: one string that is no Base64, of plain ASCII or of Chinese text; a
// list of byte values longer than any file staged; lists of empty objects, and of a mix of small nested
// values. All are refused; what matters is the memory the program takes meanwhile, over the body's size.
//
// Then bodies of long texts that the program takes, as the page sends them: a message of 10 MiB saved with
// `save_message`, a conversation saved with a title of 10 MiB, 131,000 task ids of 480 characters (a body of
// 60 MiB) to `get_task_claims`, and a path of 16 MiB to the file tool (refused at the file, once the gate has
// kept the request in its audit row). The same peak over the body's size. Measure each of these in a program
// of its own (--benchmark_filter=TextBody/Message, …/Title, …/ManyIds, …/Path): once the program has freed
// blocks that large, the C library keeps the next ones in its heap, resident before the call, and a later
// call's peak reads low.
//
// Run from the build tree of the release preset: ./bench/staging_bench [--benchmark_filter=…]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kHostileBodyBytes = 512 * kMiB;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "staging_bench: %s\n", what.c_str());
    std::exit(1);
}

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(pid_t pid, std::string_view field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    check(false, fmt::format("no {} of process {}", field, pid));
    return 0;
}

// User plus system CPU seconds of every thread of the process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (name) "
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // Fields 14 and 15 of the file (utime, stime); the state is field 3, values[0] here.
    const double ticks = std::stod(values.at(11)) + std::stod(values.at(12));
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The program, headless on a free loopback port, its secrets in memory, on a HOME of its own.
struct Program {
    stdfs::path home;
    std::unique_ptr<process::Child> child;
    std::string origin;
    std::string token;

    Program() {
        std::string pattern = (stdfs::temp_directory_path() / "nuvra-staging-bench-XXXXXX").string();
        check(mkdtemp(pattern.data()) != nullptr, "no temporary directory");
        home = pattern;
        auto spawned = process::Child::spawn({.argv = {NUVRA_ASSISTANT_EXE, "--headless", "--listen",
                                                       "127.0.0.1:0", "--credentials", "memory"},
                                              .env = {{"HOME", home.string()}},
                                              .stdin_mode = process::Stdio::Null,
                                              .parent_death_signal = SIGTERM});
        check(spawned.has_value(), "the program did not start");
        child = std::make_unique<process::Child>(std::move(*spawned));
        std::string url;
        for (int i = 0; i < 50 && url.empty(); ++i) {
            auto line = child->read_line(60s);
            if (!line) break;
            if (line->starts_with("NUVRA_HEADLESS_URL=")) url = line->substr(19);
        }
        check(!url.empty(), "the program printed no address: " + child->stderr_text(1s));
        const std::size_t at = url.find("/?token=");
        origin = url.substr(0, at);
        token = url.substr(at + 8);
    }

    ~Program() {
        ::kill(child->pid(), SIGTERM);
        (void)child->wait(30s);
        std::error_code ignored;
        stdfs::remove_all(home, ignored);
    }

    stdfs::path drafts() const {
        return home / "Library/Application Support/OrvaneEcommerceAssistant/workspaces/composer-drafts";
    }
};

Program& program() {
    static Program instance;
    return instance;
}

// What one call cost the program.
struct CallCost {
    double wall = 0;
    double cpu = 0;
    std::size_t peak_growth = 0;
    std::string answer;
};

CallCost post_call(const std::string& command, std::string body) {
    Program& p = program();
    const pid_t pid = p.child->pid();
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // resets VmHWM to VmRSS
    const std::size_t resident = status_bytes(pid, "VmRSS");
    const double cpu = cpu_seconds(pid);
    http::Request request(http::Method::Post, p.origin + "/ipc/" + command);
    request.header("Authorization", "Bearer " + p.token);
    request.set_body(std::move(body), "application/json");
    const auto started = std::chrono::steady_clock::now();
    auto answer = http::perform(request);
    CallCost cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cost.cpu = cpu_seconds(pid) - cpu;
    cost.peak_growth = status_bytes(pid, "VmHWM") - std::min(resident, status_bytes(pid, "VmHWM"));
    check(answer.has_value(), "the call failed: " + (answer ? std::string() : answer.error().display()));
    cost.answer = std::move(answer->body);
    return cost;
}

// A PDF of `size` bytes holding every byte value.
struct Fixture {
    stdfs::path file;
    std::string body;       // the page's body for it
    std::string list_body;  // the same with the bytes as a list of their values
};

Fixture& fixture(std::size_t size) {
    static std::map<std::size_t, Fixture> made;
    auto found = made.find(size);
    if (found != made.end()) return found->second;
    std::string content(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    content.replace(0, 9, "%PDF-1.7\n");
    Fixture f;
    f.file = program().home / fmt::format("画册-{}MiB.pdf", size / kMiB);
    check(fs::write_file(f.file, content).has_value(), "cannot write the file");
    const std::string head = R"({"request":{"name":"产品画册.pdf","mimeType":"application/pdf","bytes":)";
    f.body = head + '"' + crypto::base64_encode(content) + R"("}})";
    f.list_body.reserve(head.size() + content.size() * 4 + 3);
    f.list_body = head;
    for (const char c : content) {
        f.list_body += f.list_body.size() == head.size() ? '[' : ',';
        f.list_body += std::to_string(static_cast<unsigned char>(c));
    }
    f.list_body += "]}}";
    return made.emplace(size, std::move(f)).first->second;
}

struct Row {
    double wall = 0;
    double cpu = 0;
    double peak_over_size = 0;
    std::size_t runs = 0;
};
std::map<std::string, Row>& rows() {
    static std::map<std::string, Row> r;
    return r;
}

// Per run averages of time and CPU, the worst peak.
void record(benchmark::State& state, const std::string& name, const CallCost& cost, std::size_t size) {
    Row& row = rows()[name];
    row.wall += cost.wall;
    row.cpu += cost.cpu;
    row.peak_over_size =
        std::max(row.peak_over_size, static_cast<double>(cost.peak_growth) / static_cast<double>(size));
    ++row.runs;
    state.SetIterationTime(cost.wall);
    state.counters["cpu_s"] = row.cpu / static_cast<double>(row.runs);
    state.counters["peak_x"] = row.peak_over_size;
}

// `list`: the bytes as a list of their values, else as Base64.
void stage(benchmark::State& state, bool list) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    Fixture& f = fixture(size);
    for (auto _ : state) {
        CallCost cost = post_call("save_chat_attachment", list ? f.list_body : f.body);
        auto answer = json_record::parse_external(cost.answer);
        check(answer && (*answer)["ok"] == true, "staging failed: " + cost.answer.substr(0, 300));
        const std::string staged = (*answer)["value"]["path"].get<std::string>();
        check(stdfs::file_size(staged) == size, "the staged file has another size");
        record(state, fmt::format("stage {} MiB{}", state.range(0), list ? " as a list" : ""), cost, size);
        stdfs::remove(staged);
    }
}

void BM_StageOverIpc(benchmark::State& state) { stage(state, false); }
BENCHMARK(BM_StageOverIpc)->Arg(20)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StageListOverIpc(benchmark::State& state) { stage(state, true); }
BENCHMARK(BM_StageListOverIpc)
    ->Arg(1)
    ->Arg(20)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    Fixture& f = fixture(size);
    const stdfs::path copy = f.file.parent_path() / "copy.pdf";
    for (auto _ : state) {
        CallCost cost;
        const double cpu = own_cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        stdfs::copy_file(f.file, copy, stdfs::copy_options::overwrite_existing);
        cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        cost.cpu = own_cpu_seconds() - cpu;
        record(state, fmt::format("copy {} MiB", state.range(0)), cost, size);
        stdfs::remove(copy);
    }
}
BENCHMARK(BM_PlainCopy)->Arg(20)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A body of kHostileBodyBytes whose value in place of the file's bytes is `unit` repeated between `open`
// and `close`: one string when they are quotes, a list when they are brackets (its last comma left out).
void BM_HostileBody(benchmark::State& state, const std::string& name, std::string open, std::string unit,
                    std::string close) {
    const std::string head = R"({"request":{"name":"a.pdf","mimeType":"application/pdf","bytes":)" + open;
    const std::string tail = close + "}}";
    std::string body = head;
    body.reserve(kHostileBodyBytes);
    while (body.size() + unit.size() + tail.size() <= kHostileBodyBytes) body += unit;
    if (close == "]") body.pop_back();
    body += tail;
    for (auto _ : state) {
        CallCost cost = post_call("save_chat_attachment", body);
        check(cost.answer.starts_with(R"({"ok":false)"),
              "a hostile body was taken: " + cost.answer.substr(0, 300));
        record(state, name, cost, body.size());
    }
}
BENCHMARK_CAPTURE(BM_HostileBody, ascii, "hostile 512 MiB, ASCII", "\"", "not-base64! ", "\"")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileBody, chinese, "hostile 512 MiB, Chinese", "\"", "不是编码", "\"")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileBody, zeros, "hostile 512 MiB, [0,0,…]", "[", "0,", "]")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileBody, objects, "hostile 512 MiB, [{},{},…]", "[", "{},", "]")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileBody, mix, "hostile 512 MiB, mixed", "[", R"([0,[{"a":[]}],""],)", "]")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Checks that a call was taken (or, with `refused`, answered that error).
void check_answer(std::string_view command, const std::string& answer, std::string_view refused = {}) {
    const bool ok = refused.empty() ? answer.starts_with(R"({"ok":true)") : answer.find(refused) != std::string::npos;
    check(ok, fmt::format("{} answered {}", command, answer.substr(0, 300)));
}

void checked_call(const std::string& command, std::string body) {
    check_answer(command, post_call(command, std::move(body)).answer);
}

// An expert "e1" with a conversation "c1", the file tool granted to it, and a folder it may read.
const stdfs::path& texts_set_up() {
    static const stdfs::path root = [] {
        const stdfs::path folder = program().home / "shop";
        stdfs::create_directories(folder);
        checked_call("save_expert", R"({"expert":{"id":"e1","name":"店长","role":"运营","description":"",)"
                                    R"("avatarLabel":"店","status":"ready"}})");
        checked_call("save_conversation", R"({"conversation":["c1","e1","周报",0,0,false]})");
        checked_call("set_tool_grant", R"({"expertId":"e1","toolId":"filesystem.read","enabled":true})");
        checked_call("authorize_file_root", nlohmann::json{{"path", folder.string()}}.dump());
        return folder;
    }();
    return root;
}

// `unit` repeated to about `size` bytes.
std::string repeated(std::string_view unit, std::size_t size) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    return text;
}

enum class TextShape { Message, Title, ManyIds, Path };

void BM_TextBody(benchmark::State& state, TextShape shape) {
    const stdfs::path& root = texts_set_up();
    const std::string text = repeated("店铺运营周报：本周访客 1,024 人。", 10 * kMiB);
    int round = 0;
    for (auto _ : state) {
        ++round;
        std::string body;
        std::string command;
        std::string name;
        std::string_view refused;
        switch (shape) {
            case TextShape::Message:
                command = "save_message";
                name = "save_message, 10 MiB text";
                body = nlohmann::json{{"message",
                                       {{"id", fmt::format("m-{}", round)}, {"conversationId", "c1"}, {"role", "user"},
                                        {"kind", "text"}, {"content", text}, {"status", "sent"},
                                        {"createdAtMs", round}, {"attachments", nlohmann::json::array()}}}}
                           .dump();
                break;
            case TextShape::Title:
                command = "save_conversation";
                name = "save_conversation, 10 MiB title";
                body = nlohmann::json{{"conversation", {fmt::format("c-{}", round), "e1", text, 0, 0, false}}}.dump();
                break;
            case TextShape::ManyIds:
                command = "get_task_claims";
                name = "get_task_claims, 131,000 ids";
                body = R"({"pageId":"p","taskIds":[")" + repeated(std::string(480, 'n') + "\",\"", 131'000 * 483);
                body.resize(body.size() - 3);
                body += "\"]}";
                break;
            case TextShape::Path:
                command = "run_file_tool";
                name = "run_file_tool, 16 MiB path";
                refused = "path does not exist: ";
                body = nlohmann::json{{"userId", "local-user"}, {"expertId", "e1"}, {"taskId", "t-1"},
                                      {"stepId", "s1"}, {"confirmed", true},
                                      {"request", {{"operation", "read_text"},
                                                   {"source", (root / std::string(16 * kMiB, 'p')).string()}}}}
                           .dump();
                break;
        }
        const std::size_t size = body.size();
        CallCost cost = post_call(command, std::move(body));
        check_answer(command, cost.answer, refused);
        record(state, name, cost, size);
    }
}
BENCHMARK_CAPTURE(BM_TextBody, Message, TextShape::Message)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextBody, Title, TextShape::Title)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextBody, ManyIds, TextShape::ManyIds)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextBody, Path, TextShape::Path)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-34s %9s %9s %13s\n", "", "wall s", "CPU s", "peak / size");
    for (const auto& [name, row] : rows()) {
        const double runs = static_cast<double>(row.runs);
        std::printf("%-34s %9.2f %9.2f %12.2fx\n", name.c_str(), row.wall / runs, row.cpu / runs,
                    row.peak_over_size);
    }
    for (const int mib : {20, 100}) {
        const auto stage = rows().find(fmt::format("stage {} MiB", mib));
        const auto copy = rows().find(fmt::format("copy {} MiB", mib));
        if (stage == rows().end() || copy == rows().end()) continue;
        std::printf(
            "%d MiB staged over the command / plain copy, wall: %.1fx  [program CPU <= about 3 s and peak "
            "<= 3x the file at 100 MiB]\n",
            mib, stage->second.wall / copy->second.wall);
    }
    return 0;
}
