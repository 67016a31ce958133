#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/deep_link.hpp"
#include "channels/channel_connector.hpp"
#include "cloud/cloud_client.hpp"
#include "core/app_paths.hpp"
#include "store/task_engine.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

TEST(Startup, CreatesTheDataRootAndHandsOverItsValues) {
    test::TempHome home;
    AppState state;
    test::FakeShell shell;
    const startup::SetupOptions options{std::make_shared<MemoryCredentialStore>()};
    ASSERT_TRUE(startup::run_setup(state, shell, options, {"orvane-ecom://login?code=1"}));
    ASSERT_TRUE(state.find<AppPaths>());
    EXPECT_EQ(state.find<AppPaths>()->root, home.data_root());
    EXPECT_TRUE(std::filesystem::exists(home.data_root() / "config/storage-layout.json"));
    ASSERT_TRUE(state.find<TaskStore>());
    ASSERT_TRUE(state.find<ChannelConnectorService>());
    ASSERT_TRUE(state.find<CloudClient>());
    ASSERT_TRUE(state.find<MemoryPluginService>());
    EXPECT_TRUE(std::filesystem::is_directory(home.data_root() / "memory"));
    EXPECT_TRUE(std::filesystem::exists(home.data_root() / "data/nuvra.db"));
    EXPECT_EQ(take_pending_deep_link(*state.find<PendingDeepLink>()), "orvane-ecom://login?code=1");
}

TEST(Startup, AFailingStepAbortsWithItsErrorText) {
    test::TempHome home;
    const std::string saved = std::getenv("HOME");
    ::unsetenv("HOME");
    AppState state;
    test::FakeShell shell;
    const startup::SetupOptions options{std::make_shared<MemoryCredentialStore>()};
    auto result = startup::run_setup(state, shell, options, {});
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HOME is not available");
    EXPECT_FALSE(state.find<AppPaths>());
}

TEST(Startup, AnUnopenableDatabaseAbortsAndReleasesWhatWasCreated) {
    test::TempHome home;
    // A directory where the database file belongs.
    std::filesystem::create_directories(home.data_root() / "data/nuvra.db");
    AppState state;
    test::FakeShell shell;
    const startup::SetupOptions options{std::make_shared<MemoryCredentialStore>()};
    auto result = startup::run_setup(state, shell, options, {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("database error: ")) << result.error();
    EXPECT_FALSE(state.find<AppPaths>());
    EXPECT_FALSE(state.find<TaskStore>());
}

TEST(Startup, AResourceDirectoryWithoutItsRuntimesAborts) {
    test::TempHome home;
    AppState state;
    test::FakeShell shell;
    shell.resources = home.home() / "no-resources";
    const startup::SetupOptions options{std::make_shared<MemoryCredentialStore>()};
    auto result = startup::run_setup(state, shell, options, {});
    ASSERT_FALSE(result);
    // The channel connectors come first; a development build finds their script in the source tree.
#ifdef NUVRA_DEV_BUILD
    EXPECT_EQ(result.error(), "渠道连接器不存在：" + (shell.resources / "runtime/python/bin/python3").string());
#else
    EXPECT_EQ(result.error(), "渠道连接器不存在：" + (shell.resources / "executors/channels/channel-sidecar.py").string());
#endif
    EXPECT_FALSE(state.find<ChannelConnectorService>());
    EXPECT_FALSE(state.find<MemoryPluginService>());
    EXPECT_FALSE(state.find<TaskStore>());
}

TEST(AppState, MissingTypeIsAnErrorText) {
    AppState state;
    auto missing = state.get<AppPaths>();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "state not managed for type `AppPaths`");
}

}  // namespace
}  // namespace nuvra
