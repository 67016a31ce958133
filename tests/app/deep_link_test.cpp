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
        EXPECT_EQ(accept_deep_link(state, shell, c.link), c.held) << c.link;
        auto held = take_pending_deep_link(*state.find<PendingDeepLink>());
        EXPECT_EQ(held.has_value(), c.held) << c.link;
        EXPECT_EQ(shell.events().size(), c.held ? 1u : 0u) << c.link;
        EXPECT_EQ(shell.window_requests().size(), c.held ? 3u : 0u) << c.link;
    }
}

// Every accepted link waits for the page, oldest first, up to the limit; one more is refused with the
// reason, and the page is still told, so that it takes what waits.
TEST(DeepLink, EveryLinkIsHeldInOrderAndTakenOnce) {
    AppState state;
    state.manage(std::make_shared<PendingDeepLink>());
    test::FakeShell shell;
    EXPECT_EQ(accept_deep_link(state, shell, "orvane-ecom://first"), true);
    EXPECT_EQ(accept_deep_link(state, shell, "orvane-ecom://second"), true);
    EXPECT_EQ(accept_deep_link(state, shell, "https://example.com"), false);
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
    EXPECT_EQ(take(), "orvane-ecom://first");
    EXPECT_EQ(take(), "orvane-ecom://second");
    EXPECT_TRUE(take().is_null());

    for (std::size_t i = 0; i < kMaxPendingDeepLinks; ++i)
        ASSERT_EQ(accept_deep_link(state, shell, "orvane-ecom://" + std::to_string(i)), true);
    const std::size_t events = shell.events().size();
    EXPECT_EQ(accept_deep_link(state, shell, "orvane-ecom://one-too-many"),
              std::unexpected(std::string("64 deep links wait for the page to take them already")));
    EXPECT_EQ(shell.events().size(), events + 1);
    EXPECT_EQ(take(), "orvane-ecom://0");
    EXPECT_EQ(accept_deep_link(state, shell, "orvane-ecom://room-again"), true);
}

TEST(DeepLink, WithoutWindowTheLinkIsStillHeldAndAnnounced) {
    AppState state;
    state.manage(std::make_shared<PendingDeepLink>());
    test::FakeShell shell;
    shell.window = false;
    EXPECT_EQ(accept_deep_link(state, shell, "orvane-ecom://x"), true);
    EXPECT_TRUE(shell.window_requests().empty());
    EXPECT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(take_pending_deep_link(*state.find<PendingDeepLink>()), "orvane-ecom://x");
}

TEST(DeepLink, StartupAndNotificationsKeepTheLastUrl) {
    AppState state;
    state.manage(std::make_shared<PendingDeepLink>());
    test::FakeShell shell;
    EXPECT_EQ(startup::accept_last_url(state, shell, {"orvane-ecom://one", "orvane-ecom://two"}), true);
    EXPECT_EQ(take_pending_deep_link(*state.find<PendingDeepLink>()), "orvane-ecom://two");
    EXPECT_FALSE(take_pending_deep_link(*state.find<PendingDeepLink>()));
    // A list holding something that is not a URL is ignored whole; so is an empty one.
    EXPECT_EQ(startup::accept_last_url(state, shell, {"not a url", "orvane-ecom://three"}), false);
    EXPECT_EQ(startup::accept_last_url(state, shell, {}), false);
    EXPECT_FALSE(take_pending_deep_link(*state.find<PendingDeepLink>()));
    // The last URL decides even when an earlier one would have been acceptable.
    EXPECT_EQ(startup::accept_last_url(state, shell, {"orvane-ecom://ok", "https://example.com"}), false);
    EXPECT_FALSE(take_pending_deep_link(*state.find<PendingDeepLink>()));
}

}  // namespace
}  // namespace nuvra
