// The access gate around the largest route input the routers accept (1,000 attachments and a
// 12,000-character memory block) against the two raw store writes the gate performs for it (the audit
// row and its completion), at 1, 4 and 8 threads. Prints gate / raw ratios at the end (goal: at most 3).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "store/task_engine.hpp"
#include "store/tool_rows.hpp"
#include "tools/tool_access.hpp"

namespace {

using namespace nuvra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "tool_access_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

Json nullable(const char* type) { return Json::array({type, "null"}); }

ToolDefinition route_definition() {
    ToolDefinition d = tool_registry::system_status_definition();
    d.id = "bench.route";
    d.name = "路由";
    d.description = "路由基准";
    Json attachment{{"type", "object"},
                    {"additionalProperties", false},
                    {"required", {"name", "kind", "mimeType", "scope"}},
                    {"properties",
                     {{"name", {{"type", "string"}, {"minLength", 1}, {"maxLength", 255}}},
                      {"kind", {{"enum", {"image", "video", "file"}}}},
                      {"mimeType", {{"type", nullable("string")}}},
                      {"scope", {{"enum", {"current", "quoted", "history", "desktop", "library", "cloud"}}}},
                      {"sizeBytes", {{"type", nullable("integer")}, {"minimum", 0}}},
                      {"resourceKey", {{"type", nullable("string")}, {"maxLength", 100}}}}}};
    d.input_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"prompt", "stage", "localDataContext", "history", "memoryContext", "attachments",
                      "fileInventoryComplete"}},
        {"properties",
         {{"prompt", {{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}}},
          {"stage", {{"enum", {"route", "analysis_resources"}}}},
          {"localDataContext", {{"type", nullable("string")}}},
          {"history", {{"type", "array"}, {"items", Json::object()}}},
          {"memoryContext", {{"type", nullable("string")}, {"maxLength", 12000}}},
          {"attachments", {{"type", "array"}, {"maxItems", 1000}, {"items", attachment}}},
          {"fileInventoryComplete", {{"type", "boolean"}}}}}};
    d.output_schema = Json{{"type", "object"},
                           {"additionalProperties", false},
                           {"required", {"route", "ready", "reply"}},
                           {"properties",
                            {{"route", {{"enum", {"web_search", "chat", "business_analysis"}}}},
                             {"ready", {{"type", "boolean"}}},
                             {"reply", {{"type", nullable("string")}, {"maxLength", 4000}}}}}};
    return d;
}

Json largest_route_input() {
    Json attachments = Json::array();
    for (int i = 0; i < 1000; ++i)
        attachments.push_back({{"name", fmt::format("商品图-{:04}.png", i)},
                               {"kind", "image"},
                               {"mimeType", "image/png"},
                               {"scope", "current"},
                               {"sizeBytes", 123456 + i},
                               {"resourceKey", fmt::format("res-{}", i)}});
    std::string memory;
    while (memory.size() < 12000 * 3) memory += "记忆";
    memory.resize(12000 * 3);  // 12,000 three-byte characters
    return Json{{"prompt", "帮我看看这些商品图适合哪个类目"},
                {"stage", "route"},
                {"localDataContext", nullptr},
                {"history", Json::array({{{"role", "user"}, {"content", "你好"}}})},
                {"memoryContext", memory},
                {"attachments", attachments},
                {"fileInventoryComplete", true}};
}

struct Shared {
    std::shared_ptr<TaskStore> store;
    ToolRegistry registry;
    Json input = largest_route_input();
    std::string input_text;
    std::string output_text;
    Json output{{"route", "chat"}, {"ready", true}, {"reply", "好的"}};
    std::atomic<std::uint64_t> next_id{1};

    Shared() {
        const fs::path dir = fs::temp_directory_path() / fmt::format("tool_access_bench-{}", ::getpid());
        fs::remove_all(dir);
        auto opened = TaskStore::open(dir / "nuvra.db");
        check(opened.has_value(), opened ? "" : opened.error().display());
        store = std::move(*opened);
        check(registry.register_tool(route_definition()).has_value(), "register");
        check(tool_rows::set_tool_grant(*store, "manager", "bench.route", "local-user", true).has_value(),
              "grant");
        input_text = json_record::dump(input);
        output_text = json_record::dump(output);
        check(route_definition().input_schema.is_object(), "schema");
    }
};

Shared& shared() {
    static Shared s;
    return s;
}

ToolInvocation invocation(Shared& s, std::uint64_t n) {
    ToolInvocation inv;
    inv.contract_version = "1.0";
    inv.call_id = fmt::format("bench-{}", n);
    inv.task_id = "task";
    inv.step_id = "step";
    inv.user_id = "local-user";
    inv.expert_id = "manager";
    inv.tool_id = "bench.route";
    inv.tool_version = "2.0.0";
    inv.input = s.input;
    inv.requested_at = tool_registry::unix_ms_stamp();
    return inv;
}

std::mutex results_mutex;
std::map<std::pair<std::string, int>, double> ns_per_call;  // (kind, threads) -> wall ns per call

void note(benchmark::State& state, const std::string& kind, Clock::duration wall) {
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    if (state.thread_index() == 0) {
        std::lock_guard lock(results_mutex);
        ns_per_call[{kind, state.threads()}] =
            std::chrono::duration<double, std::nano>(wall).count() / calls;
    }
}

void BM_GatedRouteCall(benchmark::State& state) {
    auto& s = shared();
    const auto start = Clock::now();
    for (auto _ : state) {
        auto inv = invocation(s, s.next_id.fetch_add(1));
        auto prepared = ToolAccessController::prepare(s.registry, *s.store, inv, true);
        check(prepared.has_value(), prepared ? "" : prepared.error().display());
        auto result = ToolResult::success(inv, s.output, 1, inv.requested_at, tool_registry::unix_ms_stamp(), 0);
        auto completed = ToolAccessController::complete(s.registry, *s.store, inv, result);
        check(completed.has_value(), completed ? "" : completed.error().display());
    }
    note(state, "gate", Clock::now() - start);
}

void BM_RawStoreWrites(benchmark::State& state) {
    auto& s = shared();
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto n = s.next_id.fetch_add(1);
        ToolCallAudit audit{fmt::format("raw-{}", n), "task", "step", "local-user", "manager", "bench.route",
                            "2.0.0", "1.0", s.input_text, "auto", "ready", std::nullopt};
        check(tool_rows::record_tool_call(*s.store, audit).has_value(), "raw call");
        check(tool_rows::record_tool_result(*s.store, audit.call_id, true, s.output_text, std::nullopt,
                                            std::nullopt)
                  .has_value(),
              "raw result");
    }
    note(state, "raw", Clock::now() - start);
}

BENCHMARK(BM_RawStoreWrites)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_GatedRouteCall)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const int threads : {1, 4, 8}) {
        const auto raw = ns_per_call.find({"raw", threads});
        const auto gate = ns_per_call.find({"gate", threads});
        if (raw == ns_per_call.end() || gate == ns_per_call.end()) continue;
        std::printf("gate / raw store writes at %d thread(s): %.2fx (%.0f us vs %.0f us per call)\n", threads,
                    gate->second / raw->second, gate->second / 1000, raw->second / 1000);
    }
    return 0;
}
