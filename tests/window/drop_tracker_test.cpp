#include "host/gtk/drop_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra::host::gtk {
namespace {

using Step = DropTracker::Step;

struct Sent {
    std::string event;
    nlohmann::json payload;
};

class DropTrackerTest : public ::testing::Test {
protected:
    std::vector<Sent> sent;
    DropTracker tracker{[this](std::string_view event, const nlohmann::json& payload) {
        sent.push_back({std::string(event), payload});
    }};

    const std::vector<std::string> uris = {"file:///home/u/a.png", "file:///home/u/with%20space.txt"};
    const nlohmann::json paths = {"/home/u/a.png", "/home/u/with space.txt"};
};

nlohmann::json at(double x, double y) { return {{"x", x}, {"y", y}}; }

TEST_F(DropTrackerTest, DropAfterEnterSendsEnterOverDropAndNoLeave) {
    EXPECT_EQ(tracker.motion({10, 20}), Step::RequestData);
    EXPECT_EQ(tracker.motion({11, 21}), Step::None);  // the paths are not known yet: nothing to say
    EXPECT_EQ(tracker.received(uris), Step::None);
    EXPECT_EQ(tracker.motion({30, 40}), Step::None);
    // The toolkit sends a leave right before the drop.
    tracker.leave();
    EXPECT_EQ(tracker.drop({50, 60}), Step::Finished);
    EXPECT_FALSE(tracker.flush_leave());

    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].event, kDragEnterEvent);
    EXPECT_EQ(sent[0].payload, (nlohmann::json{{"paths", paths}, {"position", at(11, 21)}}));
    EXPECT_EQ(sent[1].event, kDragOverEvent);
    EXPECT_EQ(sent[1].payload, (nlohmann::json{{"position", at(30, 40)}}));
    EXPECT_EQ(sent[2].event, kDragDropEvent);
    EXPECT_EQ(sent[2].payload, (nlohmann::json{{"paths", paths}, {"position", at(50, 60)}}));
    EXPECT_FALSE(tracker.active());
}

TEST_F(DropTrackerTest, LeavingSendsOneLeaveAndAMotionTakesItBack) {
    tracker.motion({1, 1});
    tracker.received(uris);
    tracker.leave();
    tracker.motion({2, 2});  // back over the window before the leave went out
    EXPECT_FALSE(tracker.flush_leave());

    tracker.leave();
    EXPECT_TRUE(tracker.flush_leave());
    EXPECT_FALSE(tracker.flush_leave());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].event, kDragOverEvent);
    EXPECT_EQ(sent[2].event, kDragLeaveEvent);
    EXPECT_TRUE(sent[2].payload.is_null());

    // The next drag starts over with a request.
    EXPECT_EQ(tracker.motion({3, 3}), Step::RequestData);
}

TEST_F(DropTrackerTest, DropBeforeThePathsArriveIsCompletedByTheirArrival) {
    EXPECT_EQ(tracker.motion({1, 1}), Step::RequestData);
    EXPECT_EQ(tracker.drop({5, 6}), Step::None);
    EXPECT_EQ(tracker.received(uris), Step::Finished);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, kDragDropEvent);
    EXPECT_EQ(sent[0].payload, (nlohmann::json{{"paths", paths}, {"position", at(5, 6)}}));
}

TEST_F(DropTrackerTest, DropWithoutMotionAsksForThePaths) {
    EXPECT_EQ(tracker.drop({7, 8}), Step::RequestData);
    EXPECT_EQ(tracker.received(uris), Step::Finished);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, kDragDropEvent);
}

TEST_F(DropTrackerTest, ADropWhosePathsNeverCameDoesNotBlockTheNextDrag) {
    tracker.drop({1, 1});
    EXPECT_EQ(tracker.motion({2, 2}), Step::RequestData);
    tracker.received(uris);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, kDragEnterEvent);
}

TEST_F(DropTrackerTest, DataNobodyAskedForIsIgnored) {
    EXPECT_EQ(tracker.received(uris), Step::None);
    tracker.leave();
    EXPECT_FALSE(tracker.flush_leave());
    EXPECT_TRUE(sent.empty());
}

TEST(PathsFromUris, KeepsLocalFilesDecodedAndSkipsOtherAddresses) {
    EXPECT_EQ(paths_from_uris({"file:///tmp/%E6%96%87%E4%BB%B6.txt", "https://example.com/a.png",
                               "file://localhost/tmp/b", "not a uri", "file:///tmp/c%2Fd"}),
              (std::vector<std::string>{"/tmp/文件.txt", "/tmp/b"}));
}

}  // namespace
}  // namespace nuvra::host::gtk
