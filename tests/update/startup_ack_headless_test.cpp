// The program started the way the update runner starts it: the health record of its attempt is
// written once by acknowledge_update_startup, with the program's own process id.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "update/simple_updater.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

TEST(StartupAcknowledgement, TheRunnersEnvironmentGetsOneHealthRecord) {
    test::LocalCloud cloud;
    test::TempDir home;
    const stdfs::path attempt =
        home.path() / "Library/Application Support/OrvaneEcommerceAssistant/updates/staging/rel-2.0.0/attempt-5-6";
    stdfs::create_directories(attempt);
    RunnerPlan plan;
    plan.executable = stdfs::canonical(NUVRA_ASSISTANT_EXE).string();
    plan.version = "2.0.0";
    plan.nonce = "attempt-5-6";
    ASSERT_TRUE(fs::write_file(attempt / "plan.json", json_record::to_text(plan)));

    test::HeadlessProgram program(home.path(), cloud.origin(),
                                  {{"NUVRA_UPDATE_HEALTH_PATH", (attempt / "health.json").string()},
                                   {"NUVRA_UPDATE_NONCE", "attempt-5-6"}});
    const auto first = program.call("acknowledge_update_startup");
    ASSERT_EQ(first, (nlohmann::json{{"ok", true}, {"value", nullptr}})) << first.dump();
    const std::string record = *fs::read_file(attempt / "health.json");
    EXPECT_EQ(record, fmt::format(R"({{"nonce":"attempt-5-6","pid":{},"ready":true,"version":"2.0.0"}})", program.pid()));
    EXPECT_EQ(program.call("acknowledge_update_startup")["ok"], true);
    EXPECT_EQ(*fs::read_file(attempt / "health.json"), record);
    EXPECT_EQ(program.call("last_simple_update_result"), (nlohmann::json{{"ok", true}, {"value", ""}}));
}

}  // namespace
}  // namespace nuvra
