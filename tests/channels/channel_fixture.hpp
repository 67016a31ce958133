#pragma once

// A task store with experts, the channel journal over it, and a connector service running the shipped
// sidecar against a loopback bot folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "channels/channel_connector.hpp"
#include "channels/channel_journal.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

// Puts a file into a loopback bot's inbox whole, as a platform hands a message over: written under another
// name and then renamed, so that the bot, which polls the inbox, never takes a half-written file.
inline void put_in_inbox(const std::filesystem::path& bot_folder, const std::string& name, std::string_view bytes) {
    const std::filesystem::path inbox = bot_folder / "inbox";
    ASSERT_TRUE(fs::write_file(inbox / (name + ".part"), bytes));
    std::filesystem::rename(inbox / (name + ".part"), inbox / name);
}

class ChannelTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_expert("e1");
        add_expert("e2");
        open_journal();
    }

    void open_journal() {
        auto opened = ChannelJournal::open(*store);
        ASSERT_TRUE(opened) << opened.error().display();
        journal = *opened;
    }

    void add_expert(const std::string& id, const std::string& lifecycle = "active") {
        ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, lifecycle, "
                         "created_at_ms, updated_at_ms) VALUES(?1, ?1, 'r', '', 'E', 'ready', ?2, 0, 0)",
                         id, lifecycle));
    }

    std::shared_ptr<ChannelConnectorService> connector() {
        auto created = ChannelConnectorService::create(dir.path() / "modules", NUVRA_TEST_RESOURCE_DIR, journal,
                                                       credentials, dir.path() / "workspaces");
        EXPECT_TRUE(created) << created.error();
        return created ? *created : nullptr;
    }

    // The loopback bot folder <loopback>/<channel>/<bot id>/ with an empty inbox.
    std::filesystem::path bot_folder(const std::string& channel, const std::string& bot_id) {
        const auto folder = loopback / channel / bot_id;
        std::filesystem::create_directories(folder / "inbox");
        return folder;
    }

    ChannelBindingRecord binding(const std::string& expert_id, ChannelKind channel = ChannelKind::Dingtalk,
                                 const std::string& bot_id = "bot-1") {
        ChannelBindingRecord record;
        record.expert_id = expert_id;
        record.channel = channel;
        record.external_bot_id = bot_id;
        record.display_name = "店铺助手";
        record.status = "disconnected";
        return record;
    }

    // Drains until an event of `type` arrives (a sidecar is another process: real time), collecting
    // everything drained on the way.
    std::optional<ChannelEvent> wait_for(ChannelConnectorService& service, std::string_view type,
                                         std::vector<ChannelEvent>* seen = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            auto drained = journal->drain(*store, service.running_generations());
            EXPECT_TRUE(drained) << drained.error().display();
            if (!drained) return std::nullopt;
            for (ChannelEvent& event : *drained) {
                if (seen) seen->push_back(event);
                if (event.event_type == type) return event;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    std::string delivery_status(const std::string& delivery_id) {
        return value("SELECT status FROM channel_message_deliveries WHERE delivery_id=?1", delivery_id);
    }

    TempDir dir;
    std::filesystem::path loopback = dir.path() / "loopback";
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<ChannelJournal> journal;
};

}  // namespace nuvra::test
