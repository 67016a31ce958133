// Who writes a turn, through the real program: a page that loses its task while one of its writes is
// on its way never has that write stored under the claim it lost.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "cloud/cloud_fixture.hpp"
#include "common/http.hpp"
#include "store/sqlite.hpp"
#include "support/local_cloud.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kTakenOver = "another page has taken this task over: talk-1";

constexpr auto under = &test::HeadlessProgram::under_claim;

// A user message of `attachments` attachments, each naming a file of `folder`.
Json long_message(const stdfs::path& folder, int attachments) {
    Json rows = Json::array();
    for (int i = 0; i < attachments; ++i) {
        const std::string id = fmt::format("a{}", i);
        rows.push_back({{"id", id}, {"kind", "file"}, {"name", id + ".txt"}, {"mimeType", "text/plain"}, {"sizeBytes", 1},
                        {"cacheState", "metadata_only"}, {"downloadStatus", "complete"}, {"loadPolicy", "thumbnail"},
                        {"pinned", false}, {"createdAtMs", 1}, {"localPath", (folder / (id + ".txt")).string()}});
    }
    return {{"message",
             {{"id", "m-long"}, {"conversationId", "c1"}, {"role", "user"}, {"kind", "text"}, {"content", "看看"},
              {"status", "sent"}, {"taskId", "talk-1"}, {"createdAtMs", 2}, {"attachments", rows}}}};
}

bool stored(const stdfs::path& home, std::string_view message_id) {
    auto connection = sqlite::Connection::open(home / "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
    if (!connection) return false;
    auto statement = connection->prepare("SELECT count(*) FROM messages WHERE id = ?1");
    if (!statement || !statement->bind_all(std::string(message_id)).step()) return false;
    return statement->get<std::int64_t>(0).value_or(0) > 0;
}

// Page A saves a message of thousands of attachments under its claim; page B takes the task over while
// the call is on its way (A's lease has lapsed: it has no event stream). Whichever comes first, A's row
// is stored only while A's generation is the task's: either A is refused and nothing is stored, or the
// row was stored before B's take-over was answered. The first is what a long write meets.
TEST(ClaimsProcess, ATakeOverDuringALongWriteLeavesNothingStoredUnderTheLostClaim) {
    test::TempDir home;
    test::LocalCloud cloud;
    const stdfs::path files = stdfs::canonical(home.path());
    test::HeadlessProgram program(home.path(), cloud.origin(), {{"NUVRA_DEV_TASK_CLAIM_LEASE_MS", "100"}});
    ASSERT_EQ(program.call("save_expert", {{"expert", {{"id", "e1"}, {"name", "店长"}, {"role", "运营"}, {"description", ""},
                                                       {"avatarLabel", "店"}, {"status", "ready"}}}})["ok"],
              true);
    ASSERT_EQ(program.call("save_conversation", {{"conversation", {"c1", "e1", "t", 0, 0, false}}})["ok"], true);
    const Json mine = program.call("renew_task_claims", {{"pageId", "page-a"}, {"taskIds", {"talk-1"}}});
    const std::int64_t generation = mine["value"]["generations"]["talk-1"].get<std::int64_t>();

    const std::string body = long_message(files, 3000).dump();
    auto writing = std::async(std::launch::async, [&] { return program.call_text(under("save_message", "talk-1", generation), body); });
    // A's lease lapses while its call is read and checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Json theirs = program.call("renew_task_claims", {{"pageId", "page-b"}, {"taskIds", {"talk-1"}}});
    ASSERT_TRUE(theirs["value"]["generations"].contains("talk-1")) << theirs.dump();
    const bool stored_before_take_over = stored(home.path(), "m-long");

    const Json written = writing.get();
    if (written["ok"] == true) {
        EXPECT_TRUE(stored_before_take_over) << "the row was stored after the task was taken over";
    } else {
        EXPECT_EQ(written["error"], kTakenOver);
        EXPECT_FALSE(stored(home.path(), "m-long"));
    }
    // Later writes under the lost generation are refused at once; B's go through.
    const Json late = program.call(under("save_internal_task_snapshot", "talk-1", generation),
                                   {{"message", {{"id", "card-talk-1"}, {"conversationId", "c1"}, {"role", "system"},
                                                 {"kind", "task_card"}, {"content", "{}"}, {"status", "sent"},
                                                 {"taskId", "talk-1"}, {"createdAtMs", 3}, {"attachments", Json::array()}}}});
    EXPECT_EQ(late["error"], kTakenOver);
    const Json next = program.call(under("save_message", "talk-1", theirs["value"]["generations"]["talk-1"].get<std::int64_t>()),
                                   {{"message", {{"id", "m-b"}, {"conversationId", "c1"}, {"role", "assistant"}, {"kind", "text"},
                                                 {"content", "好的"}, {"status", "sent"}, {"taskId", "talk-1"}, {"createdAtMs", 4},
                                                 {"attachments", Json::array()}}}});
    EXPECT_EQ(next["ok"], true) << next.dump();
}

}  // namespace
}  // namespace nuvra
