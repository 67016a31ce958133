#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/startup.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

TEST(DeepLink, LengthAndPrefixTable) {
    const std::string prefix = "orvane-ecom://";
    const struct {
        std::string link;
        bool held;
    } cases[] = {
        {prefix, true},                                    // 14 bytes, empty remainder
        {"orvane-ecom:/", false},                          // 13 bytes
        {prefix + std::string(512 - 14, 'a'), true},       // 512 bytes
        {prefix + std::string(513 - 14, 'a'), false},      // 513 bytes
        {"ORVANE-ECOM://login?code=1", false},
        {"https://example.com/login", false},
        {prefix + "login?code= 店铺", true},               // anything after the prefix is held unchecked
    };
    for (const auto& c : cases) {
        AppState state;
        state.manage(std::make_shared<PendingDeepLink>());
        test::FakeShell shell;
        accept_deep_link(state, shell, c.link);
        auto held = take_pending_deep_link(*state.find<PendingDeepLink>());
        EXPECT_EQ(held.has_value(), c.held) << c.link;
        EXPECT_EQ(shell.events().size(), c.held ? 1u : 0u) << c.link;
        EXPECT_EQ(shell.window_requests().size(), c.held ? 3u : 0u) << c.link;
    }
}

TEST(DeepLink, OnlyTheLastLinkIsHeldAndTakenOnce) {
    AppState state;
    state.manage(std::make_shared<PendingDeepLink>());
    test::FakeShell shell;
    accept_deep_link(state, shell, "orvane-ecom://first");
    accept_deep_link(state, shell, "orvane-ecom://second");
    EXPECT_EQ(shell.window_requests(), (std::vector<std::string>{"show", "unminimize", "focus", "show", "unminimize", "focus"}));
    ASSERT_EQ(shell.events().size(), 2u);
    EXPECT_EQ(shell.events()[0].name, "deep-link");
    EXPECT_TRUE(shell.events()[0].payload.is_null());

    ipc::CommandTable table;
    register_deep_link_commands(table);
    ipc::Runtime runtime(1, 1);
    ipc::Dispatcher dispatcher(table, state, shell, runtime);
    auto take = [&] {
        std::promise<ipc::Reply> reply;
        dispatcher.handle("take_pending_deep_link", ipc::Json::object(),
                          [&](ipc::Reply r) { reply.set_value(std::move(r)); });
        return reply.get_future().get().value();
    };
    EXPECT_EQ(take(), "orvane-ecom://second");
    EXPECT_TRUE(take().is_null());
}

TEST(DeepLink, WithoutWindowTheLinkIsStillHeldAndAnnounced) {
    AppState state;
    state.manage(std::make_shared<PendingDeepLink>());
    test::FakeShell shell;
    shell.window = false;
    accept_deep_link(state, shell, "orvane-ecom://x");
    EXPECT_TRUE(shell.window_requests().empty());
    EXPECT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(take_pending_deep_link(*state.find<PendingDeepLink>()), "orvane-ecom://x");
}

TEST(DeepLink, StartupAndNotificationsKeepTheLastUrl) {
    AppState state;
    state.manage(std::make_shared<PendingDeepLink>());
    test::FakeShell shell;
    startup::accept_last_url(state, shell, {"orvane-ecom://one", "orvane-ecom://two"});
    EXPECT_EQ(take_pending_deep_link(*state.find<PendingDeepLink>()), "orvane-ecom://two");
    // A list holding something that is not a URL is ignored whole; so is an empty one.
    startup::accept_last_url(state, shell, {"not a url", "orvane-ecom://three"});
    startup::accept_last_url(state, shell, {});
    EXPECT_FALSE(take_pending_deep_link(*state.find<PendingDeepLink>()));
    // The last URL decides even when an earlier one would have been acceptable.
    startup::accept_last_url(state, shell, {"orvane-ecom://ok", "https://example.com"});
    EXPECT_FALSE(take_pending_deep_link(*state.find<PendingDeepLink>()));
}

}  // namespace
}  // namespace nuvra
