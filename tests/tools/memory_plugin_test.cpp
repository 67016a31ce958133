#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "memory_fixture.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::MemoryServiceTest;
using test::SidecarFault;

std::string error_of(const MemoryResult<Json>& result) {
    return result ? "ok: " + result->dump() : result.error().display();
}

// ---------------------------------------------------------------- finding the sidecar

class MemoryCreateTest : public ::testing::Test {
protected:
    // A resource directory with the runtime link and, when asked, the script.
    stdfs::path resources(bool with_script) {
        const stdfs::path root = dir.path() / "resources";
        stdfs::create_directories(root / "executors/browser/runtime");
        stdfs::create_symlink(stdfs::path(NUVRA_TEST_RESOURCE_DIR) / "executors/browser/runtime/node",
                              root / "executors/browser/runtime/node");
        if (with_script) write_script(root);
        return root;
    }
    static void write_script(const stdfs::path& root) {
        stdfs::create_directories(root / "executors/memory");
        std::ofstream(root / "executors/memory/memory-sidecar.mjs") << "// sidecar\n";
    }

    test::TempDir dir;
};

TEST_F(MemoryCreateTest, PrefersTheModulesCopyAndTakesTheRuntimeFromTheResources) {
    const stdfs::path root = resources(true);
    write_script(dir.path() / "modules");
    auto created = MemoryPluginService::create(dir.path() / "modules", root, dir.path() / "data/memory");
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ((*created)->script(), dir.path() / "modules/executors/memory/memory-sidecar.mjs");
    EXPECT_EQ((*created)->runtime(), root / "executors/browser/runtime/node");
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "data/memory"));

    // A directory where the script belongs is no script.
    stdfs::remove(dir.path() / "modules/executors/memory/memory-sidecar.mjs");
    stdfs::create_directory(dir.path() / "modules/executors/memory/memory-sidecar.mjs");
    created = MemoryPluginService::create(dir.path() / "modules", root, dir.path() / "data/memory");
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)->script(), root / "executors/memory/memory-sidecar.mjs");
}

TEST_F(MemoryCreateTest, MissingPiecesAreReported) {
    const stdfs::path empty = dir.path() / "empty";
    auto created = MemoryPluginService::create(dir.path() / "modules", empty, dir.path() / "memory");
    ASSERT_FALSE(created);
#ifdef NUVRA_DEV_BUILD
    // Development builds find the script in the source tree, but never a runtime there.
    EXPECT_EQ(created.error().display(), "memory plugin failed: 客户程序包缺少Node运行组件。");
#else
    EXPECT_EQ(created.error().display(),
              "memory plugin failed: memory sidecar or packaged dependencies are missing under " + empty.string());
#endif

    const stdfs::path without_script = resources(false);
    created = MemoryPluginService::create(dir.path() / "modules", without_script, dir.path() / "memory");
#ifdef NUVRA_DEV_BUILD
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)->script().filename(), "memory-sidecar.mjs");
    EXPECT_NE((*created)->script().parent_path().parent_path().parent_path(), without_script);
#else
    ASSERT_FALSE(created);
#endif

    std::ofstream(dir.path() / "blocked") << "a file";
    created = MemoryPluginService::create(dir.path() / "modules", without_script, dir.path() / "blocked/memory");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), MemoryPluginError::Kind::Io);
    EXPECT_EQ(created.error().display(), "memory plugin I/O failed: Not a directory (os error 20)");
}

// ---------------------------------------------------------------- the exchange

TEST_F(MemoryServiceTest, StoresSearchesAndForgetsThroughTheSidecar) {
    ASSERT_TRUE(service->remember_exchange("u1", "e1", "以后回复都用表格", "好的，我会用表格。"));
    ASSERT_TRUE(service->remember_exchange("u1", "e1", "帮我分析一下 spring pricing 的数据", "## 分析\n价格偏高"));
    ASSERT_TRUE(service->remember_exchange("u2", "e1", "以后都用英文回答", "OK"));
    ASSERT_TRUE(service->remember_exchange("u1", "e2", "以后不要用表格", "好的"));

    auto found = service->search("u1", "e1", std::nullopt, "回复用表格", 8);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ((*found)["results"].size(), 1u);
    const Json& hit = (*found)["results"][0];
    EXPECT_EQ(hit["memory"], "用户偏好与长期约束：以后回复都用表格");
    EXPECT_EQ(hit["userId"], "u1");
    EXPECT_EQ(hit["agentId"], "e1");
    EXPECT_GT(hit["score"].get<double>(), 0.0);
    EXPECT_TRUE(hit["createdAt"].is_string());

    found = service->search("u1", "e1", std::nullopt, "Pricing", 8);
    ASSERT_TRUE(found);
    ASSERT_EQ((*found)["results"].size(), 1u);
    EXPECT_EQ((*found)["results"][0]["memory"], "历史需求：帮我分析一下 spring pricing 的数据\n处理摘要：价格偏高");

    auto listed = service->list("u1", "e1");
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["results"].size(), 2u);
    const std::string first_id = (*listed)["results"][0]["id"];
    EXPECT_EQ((*service->health())["memories"], 4);

    // Memories are kept on disk: a new program finds them.
    restart();
    listed = service->list("u1", "e1");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["results"].size(), 2u);

    ASSERT_TRUE(service->delete_memory("u1", "e1", first_id));
    EXPECT_EQ((*service->list("u1", "e1"))["results"].size(), 1u);
    ASSERT_TRUE(service->clear("u1", "e1"));
    EXPECT_EQ((*service->list("u1", "e1"))["results"].size(), 0u);
    EXPECT_EQ((*service->list("u2", "e1"))["results"].size(), 1u);
    ASSERT_TRUE(service->clear_agent("e1"));
    EXPECT_EQ((*service->list("u2", "e1"))["results"].size(), 0u);
    EXPECT_EQ((*service->list("u1", "e2"))["results"].size(), 1u);
    EXPECT_EQ(*service->health(), (Json{{"status", "ok"}, {"agents", 1}, {"memories", 1}}));
}

TEST_F(MemoryServiceTest, RequestsAreCompactSortedPlainUtf8Lines) {
    SidecarFault fault("echo");
    auto echoed = service->search("u1", "e1", "ws-1", "  价格 \"策略\"  ", 0);
    ASSERT_TRUE(echoed) << echoed.error().display();
    const std::string line = echoed->get<std::string>();
    const Json request = Json::parse(line);
    EXPECT_EQ(line, fmt::format(R"({{"action":"search","agentId":"e1","id":{},"query":"价格 \"策略\"","topK":1,)"
                                R"("userId":"u1","workspaceId":"ws-1"}})",
                                request["id"].get<std::uint64_t>()));
    EXPECT_EQ(Json::parse(service->search("u1", "e1", std::nullopt, "q", 50)->get<std::string>())["topK"], 20);
    EXPECT_EQ(Json::parse(service->search("u1", "e1", std::nullopt, "q", 7)->get<std::string>())["workspaceId"],
              nullptr);

    const Json added = Json::parse(service->remember_exchange("u1", "e1", "以后用表格", "好")->get<std::string>());
    EXPECT_EQ(added["content"], "用户偏好与长期约束：以后用表格");
    EXPECT_EQ(added["metadata"], (Json{{"kind", "conversation_summary"}}));
    EXPECT_EQ(added["workspaceId"], nullptr);
    EXPECT_EQ(Json::parse(service->list("u1", "e1")->get<std::string>())["topK"], 1000);
    EXPECT_EQ(Json::parse(service->clear_agent("e1")->get<std::string>()),
              (Json{{"action", "clearAgent"}, {"agentId", "e1"}, {"id", added["id"].get<std::uint64_t>() + 2}}));

    // Each request takes the next id; the caller's own id is replaced.
    const auto first = Json::parse(service->call({{"action", "health"}, {"id", 999999}})->get<std::string>())["id"];
    const auto second = Json::parse(service->call({{"action", "health"}})->get<std::string>())["id"];
    EXPECT_EQ(second.get<std::uint64_t>(), first.get<std::uint64_t>() + 1);

    // Text that cannot be written as JSON is refused before anything is sent.
    auto broken = service->call({{"action", "add"}, {"content", std::string("\xff\xfe")}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), MemoryPluginError::Kind::Protocol);
}

TEST_F(MemoryServiceTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
    // Were anything sent, this sidecar would fail the request.
    SidecarFault fault("die-twice");
    const std::string long_id(129, 'a');
    const std::string max_id(128, 'a');
    struct Case {
        MemoryResult<Json> result;
        std::string expected;
    };
    const Case cases[] = {
        {service->search("u 1", "e1", std::nullopt, "q", 8), "invalid memory request: invalid userId"},
        {service->search("u1", "专家", std::nullopt, "q", 8), "invalid memory request: invalid expertId"},
        {service->search("u1", "e1", "", "q", 8), "invalid memory request: invalid workspaceId"},
        {service->search("u1", long_id, std::nullopt, "q", 8), "invalid memory request: invalid expertId"},
        {service->search("u1", "e1", std::nullopt, " \t ", 8),
         "invalid memory request: query must contain 1 to 4000 characters"},
        {service->search("u1", "e1", std::nullopt, std::string(4001, 'q'), 8),
         "invalid memory request: query must contain 1 to 4000 characters"},
        {service->remember_exchange(" u1", "e1", "记住这个", "好"), "invalid memory request: invalid userId"},
        {service->list("u1", "e/1"), "invalid memory request: invalid expertId"},
        {service->delete_memory("u1", "e1", "../m"), "invalid memory request: invalid memoryId"},
        {service->clear("", "e1"), "invalid memory request: invalid userId"},
        {service->clear_agent("a b"), "invalid memory request: invalid agentId"},
        // Low-value exchanges are skipped whatever the ids.
        {service->remember_exchange("u 1", "专家", "   ", "好"), R"(ok: {"results":[],"skipped":"low_value"})"},
        {service->remember_exchange("u1", "e1", "你好！", "你好"), R"(ok: {"results":[],"skipped":"low_value"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.result), c.expected);
    EXPECT_EQ(memory_plugin::validate_identifier("expertId", max_id + ".:@_-Z9"), std::unexpected(MemoryPluginError::invalid_argument("invalid expertId")));
    EXPECT_TRUE(memory_plugin::validate_identifier("expertId", max_id));
    EXPECT_TRUE(memory_plugin::validate_identifier("userId", "a.b:c@d_e-F9"));
}

// ---------------------------------------------------------------- a misbehaving sidecar

TEST_F(MemoryServiceTest, AChildThatExitsBetweenRequestsIsReplaced) {
    SidecarFault fault("exit-after-reply");
    for (int i = 0; i < 4; ++i) {
        auto health = service->health();
        ASSERT_TRUE(health) << i << ": " << health.error().display();
        EXPECT_EQ((*health)["status"], "ok");
    }
}

TEST_F(MemoryServiceTest, AChildThatDiesWithTheRequestIsRestartedOnce) {
    SidecarFault fault("die-after-read");
    auto added = service->remember_exchange("u1", "e1", "以后用表格", "好");
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_TRUE(stdfs::exists(memory_dir() / ".fault-die-after-read"));
    // The line sent again was the same request: stored once.
    EXPECT_EQ((*service->list("u1", "e1"))["results"].size(), 1u);
}

TEST_F(MemoryServiceTest, AChildThatDiesTwiceFailsTheRequestAndTheNextStartsAfresh) {
    {
        SidecarFault fault("die-twice");
        EXPECT_EQ(error_of(service->health()),
                  "memory plugin failed: memory sidecar exited after restart: process exited with exit status: 3; "
                  "process exited with exit status: 3");
    }
    {
        SidecarFault fault("die-loud");
        EXPECT_EQ(error_of(service->health()),
                  "memory plugin failed: memory sidecar exited after restart: process exited with exit status: 4: "
                  "memory sidecar: simulated crash; process exited with exit status: 4: memory sidecar: simulated crash");
    }
    EXPECT_TRUE(service->health());
}

TEST_F(MemoryServiceTest, ReplyShapes) {
    struct Case {
        std::string fault;
        std::string expected;
    };
    const Case cases[] = {
        {"missing-result", "ok: null"},
        {"not-ok", "memory plugin failed: unknown memory error"},
        {"wrong-id", "memory plugin protocol failed: response id mismatch"},
        {"string-id", "memory plugin protocol failed: response id mismatch"},
        {"invalid-utf8", "memory plugin I/O failed: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SidecarFault fault(c.fault);
        restart();
        EXPECT_EQ(error_of(service->health()), c.expected) << c.fault;
    }
    // A sidecar's own refusal comes through as its text.
    restart();
    EXPECT_EQ(error_of(service->call({{"action", "forget"}})), "memory plugin failed: unknown action: forget");
}

// One stray line or one extra reply must not leave every later reply one step behind.
TEST_F(MemoryServiceTest, AProtocolFaultCostsOneRequestOnly) {
    {
        SidecarFault fault("stray-line");
        auto first = service->health();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind(), MemoryPluginError::Kind::Protocol);
        EXPECT_TRUE(first.error().text().find("parse error") != std::string::npos) << first.error().text();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(service->health()) << i;
    }
    {
        SidecarFault fault("double-reply");
        restart();
        EXPECT_TRUE(service->health());
        EXPECT_EQ(error_of(service->health()), "memory plugin protocol failed: response id mismatch");
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(service->health()) << i;
    }
}

TEST_F(MemoryServiceTest, AHungSidecarIsGivenUpAfterTheReplyBound) {
    EXPECT_EQ(MemoryPluginService::kDefaultReplyTimeout, std::chrono::seconds(30));
    {
        SidecarFault fault("hang");
        service->set_reply_timeout(std::chrono::milliseconds(300));
        EXPECT_EQ(error_of(service->health()),
                  "memory plugin failed: memory sidecar did not answer within 300 ms");
    }
    // The hung child was put away; a fresh one answers.
    service->set_reply_timeout(MemoryPluginService::kDefaultReplyTimeout);
    EXPECT_EQ(error_of(service->health()), R"(ok: {"agents":0,"memories":0,"status":"ok"})");
}

// The budget covers the whole call: calls queued behind a hung child fail within their own budget, not one
// budget after another, and those still waiting when the child is given up fail with it at once instead of
// each starting a child of their own.
TEST_F(MemoryServiceTest, CallsQueuedBehindAHungSidecarFailWithIt) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    constexpr auto kBudget = 4s;
    constexpr int kQueued = 6;
    const stdfs::path held = memory_dir() / ".fault-hang";
    const auto held_requests = [&] {
        std::ifstream in(held);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    };
    {
        SidecarFault fault("hang");
        service->set_reply_timeout(kBudget);
        const auto start = Clock::now();
        auto first = std::async(std::launch::async, [&] { return error_of(service->health()); });
        // A real child is waited on here; no test clock can stand in for it.
        while (held_requests() == 0 && first.wait_for(20ms) == std::future_status::timeout) {
        }
        ASSERT_EQ(held_requests(), 1u) << first.get();
        // The others queue well inside the first call's budget, with budget of their own to spare when
        // the child is given up.
        std::this_thread::sleep_for(kBudget / 4);
        std::vector<std::future<std::string>> queued;
        for (int i = 0; i < kQueued; ++i)
            queued.push_back(std::async(std::launch::async, [&] { return error_of(service->health()); }));

        const std::string no_answer = "memory plugin failed: memory sidecar did not answer within 4 s";
        EXPECT_EQ(first.get(), no_answer);
        for (auto& call : queued) EXPECT_EQ(call.get(), no_answer);
        EXPECT_LT(Clock::now() - start, 2 * kBudget);
        // Only the first request ever reached a child.
        EXPECT_EQ(held_requests(), 1u);
    }
    // A call that comes after starts a fresh child.
    EXPECT_EQ(error_of(service->health()), R"(ok: {"agents":0,"memories":0,"status":"ok"})");
}

TEST_F(MemoryServiceTest, AChattySidecarDoesNotStall) {
    SidecarFault fault("stderr-flood");
    service->set_reply_timeout(std::chrono::milliseconds(20'000));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(service->health()) << i;
}

}  // namespace
}  // namespace nuvra
