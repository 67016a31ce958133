#pragma once

// A store with two experts' conversations: "c1" of the legal expert, holding a user message "m1" with the
// attachment "a1" and a system message "m-sys"; "c2" of another expert, holding "m2" with "a2".

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "store/store_fixture.hpp"

namespace nuvra::test {

class LegalStoreTest : public StoreTest {
protected:
    static constexpr const char* kLegal = "legal";
    static constexpr const char* kOther = "other";

    void SetUp() override {
        StoreTest::SetUp();
        for (const char* expert : {kLegal, kOther})
            ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
                             "updated_at_ms) VALUES(?1, 'n', 'r', 'd', 'a', 'ready', 0, 0)",
                             expert));
        for (const auto& [conversation, expert] : {std::pair{"c1", kLegal}, std::pair{"c2", kOther}})
            ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                             "updated_at_ms) VALUES(?1, ?2, 't', 0, 0, 0)",
                             conversation, expert));
        for (const auto& [message, conversation, role] :
             {std::tuple{"m1", "c1", "user"}, std::tuple{"m-sys", "c1", "system"}, std::tuple{"m2", "c2", "user"}})
            ASSERT_TRUE(exec("INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                             "VALUES(?1, ?2, ?3, 'text', '', 'sent', 0)",
                             message, conversation, role));
        for (const auto& [attachment, message] : {std::pair{"a1", "m1"}, std::pair{"a2", "m2"}})
            ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, source_url, "
                             "source_path, local_path, preview_path, thumbnail_path, sha256, cache_state, "
                             "download_status, load_policy, created_at_ms, checksum_verified_at_ms) VALUES(?1, ?2, "
                             "'file', 'f', 'x/y', 42, NULL, NULL, NULL, NULL, NULL, NULL, 'cached', 'complete', "
                             "'eager', 1, 7)",
                             attachment, message));
    }
};

}  // namespace nuvra::test
