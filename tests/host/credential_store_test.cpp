#include "host/credential_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "channels/channel_connector.hpp"

namespace nuvra {
namespace {

// The contract both stores keep.
void expect_item_lifecycle(CredentialStore& store, const std::string& service) {
    ASSERT_EQ(store.get(service, "feishu:e1").value(), std::nullopt);
    ASSERT_TRUE(store.set(service, "feishu:e1", "first"));
    ASSERT_TRUE(store.set(service, "feishu:e2", "other account"));
    ASSERT_TRUE(store.set(service + ".other", "feishu:e1", "other service"));
    EXPECT_EQ(store.get(service, "feishu:e1").value(), "first");
    ASSERT_TRUE(store.set(service, "feishu:e1", "密钥 with\nnewline"));
    EXPECT_EQ(store.get(service, "feishu:e1").value(), "密钥 with\nnewline");

    // Removed only while it holds exactly the given secret.
    EXPECT_EQ(store.remove_if_holds(service, "feishu:e1", "first").value(), false);
    EXPECT_EQ(store.remove_if_holds(service, "feishu:e2", "密钥 with\nnewline").value(), false);
    EXPECT_EQ(store.get(service, "feishu:e1").value(), "密钥 with\nnewline");
    EXPECT_EQ(store.remove_if_holds(service, "feishu:e1", "密钥 with\nnewline").value(), true);
    EXPECT_EQ(store.remove_if_holds(service, "feishu:e1", "密钥 with\nnewline").value(), false);
    ASSERT_TRUE(store.set(service, "feishu:e1", "again"));

    EXPECT_EQ(store.remove(service, "feishu:e1").value(), true);
    EXPECT_EQ(store.remove(service, "feishu:e1").value(), false);
    EXPECT_EQ(store.get(service, "feishu:e1").value(), std::nullopt);
    EXPECT_EQ(store.get(service, "feishu:e2").value(), "other account");
    EXPECT_EQ(store.get(service + ".other", "feishu:e1").value(), "other service");
    (void)store.remove(service, "feishu:e2");
    (void)store.remove(service + ".other", "feishu:e1");
}

TEST(CredentialStore, MemoryItems) {
    MemoryCredentialStore store;
    expect_item_lifecycle(store, "com.orvane.ecommerce.assistant.test");
}

TEST(CredentialStore, SecretServiceItems) {
    SecretServiceCredentialStore store;
    const std::string service = "com.orvane.ecommerce.assistant.test-" + std::to_string(::getpid());
    auto probe = store.get(service, "probe");
    if (!probe && probe.error().kind == CredentialError::Kind::Unavailable)
        GTEST_SKIP() << "no Secret Service reachable: " << probe.error().message;
    ASSERT_TRUE(probe) << probe.error().message;
    expect_item_lifecycle(store, service);
}

TEST(CredentialStore, BotSecretsAreAddressedByChannelAndExpert) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set("com.orvane.ecommerce.assistant.channel-bot", "dingtalk:e1", "s"));
    ASSERT_TRUE(store.set("com.orvane.ecommerce.assistant.channel-bot", "wecom:e1", "s"));
    EXPECT_TRUE(channel_bindings::delete_binding_secret(store, "e1", ChannelKind::Dingtalk));
    EXPECT_EQ(store.get("com.orvane.ecommerce.assistant.channel-bot", "dingtalk:e1").value(), std::nullopt);
    EXPECT_EQ(store.get("com.orvane.ecommerce.assistant.channel-bot", "wecom:e1").value(), "s");
    // A secret that is not there counts as removed.
    EXPECT_TRUE(channel_bindings::delete_binding_secret(store, "e1", ChannelKind::Feishu));
}

}  // namespace
}  // namespace nuvra
