// The memory commands as the page calls them: through the headless host, several at once.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "host/headless/headless_host.hpp"
#include "ipc/command.hpp"
#include "memory_fixture.hpp"
#include "tools/memory_commands.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using test::SidecarFault;

class MemoryThroughTheHost : public test::MemoryServiceTest {
protected:
    void SetUp() override {
        MemoryServiceTest::SetUp();
        register_memory_commands(table);
        state.manage(service);
        auto created = host::HeadlessHost::create(host::CoreParts{table, state, runtime, dir.path() / "workspaces", {}});
        ASSERT_TRUE(created) << created.error();
        headless = std::move(*created);
        runner = std::thread([this] { headless->run({}); });
    }

    void TearDown() override {
        headless->stop();
        runner.join();
        runtime.shutdown();
    }

    std::string call(const std::string& name, const Json& args) const {
        httplib::Client client("127.0.0.1", headless->port());
        client.set_read_timeout(120, 0);
        auto answer = client.Post(("/ipc/" + name).c_str(), {{"Authorization", "Bearer " + headless->token()}},
                                  args.dump(), "application/json");
        if (!answer) return "no answer: " + httplib::to_string(answer.error());
        return answer->body;
    }

    ipc::CommandTable table;
    AppState state;
    ipc::Runtime runtime{8, 8};
    std::unique_ptr<host::HeadlessHost> headless;
    std::thread runner;
};

// Each call's budget runs from its own start: calls made together against a hung sidecar all fail when
// the first gives the child up, and only that first one ever reached a child.
TEST_F(MemoryThroughTheHost, CallsMadeTogetherFailTogetherAgainstAHungSidecar) {
    SidecarFault fault("hang");
    service->set_reply_timeout(std::chrono::seconds(2));
    const Json who = {{"userId", "u"}, {"expertId", "e"}};
    const std::vector<std::pair<std::string, Json>> calls = {
        {"memory_health", Json::object()},
        {"get_memories", who},
        {"search_employee_memory", {{"userId", "u"}, {"expertId", "e"}, {"query", "退货"}}},
        {"remember_employee_exchange", {{"userId", "u"}, {"expertId", "e"}, {"prompt", "问"}, {"reply", "答"}}},
    };
    std::vector<std::future<std::string>> answers;
    for (const auto& [name, args] : calls)
        answers.push_back(std::async(std::launch::async, [this, name, args] { return call(name, args); }));

    const std::string no_answer =
        R"({"ok":false,"error":"memory plugin failed: memory sidecar did not answer within 2 s"})";
    for (auto& answer : answers) EXPECT_EQ(answer.get(), no_answer);
    std::ifstream held(memory_dir() / ".fault-hang");
    std::size_t reached = 0;
    for (std::string line; std::getline(held, line);) ++reached;
    EXPECT_EQ(reached, 1u);
}

}  // namespace
}  // namespace nuvra
