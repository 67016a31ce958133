// The copywriter's own tools in the real program (headless host, in-memory credentials) against the local
// cloud stand-in: a hot-topic search and a video list with their audit rows, and a Xiaohongshu package of
// three pictures from the workspaces on the desktop of the run's HOME.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

TEST(CopywriterMaterialProcess, HotTopicsAndADesktopPackageThroughTheHeadlessHost) {
    test::TempDir home;
    const stdfs::path desktop = home.path() / "Desktop";
    stdfs::create_directories(desktop);
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());

    ASSERT_EQ(program.register_account("copy@example.com")["ok"], true);
    // Reading the grants seeds the copywriter's defaults: the hot-topic tool and the Xiaohongshu skill.
    const Json grants = program.call("get_granted_tools", {{"expertId", "copywriter"}});
    ASSERT_EQ(grants["value"]["nuvra.self_media.douyin_hot_topics"], true) << grants.dump();
    ASSERT_EQ(grants["value"]["nuvra.copywriter.xiaohongshu"], true) << grants.dump();

    const Json caller{{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", "copy-e2e"}, {"stepId", "s1"}};
    Json search_args = caller;
    search_args["direction"] = " 夏季防晒 ";
    const Json found = program.call("fetch_douyin_hot_topic_search", search_args);
    ASSERT_EQ(found["ok"], true) << found.dump();
    EXPECT_EQ(found["value"]["provider"], "tikhub_douyin_topic_billboard");
    ASSERT_EQ(found["value"]["topics"].size(), 3u);
    EXPECT_NE(found["value"]["topics"][0]["title"].get<std::string>().find("夏季防晒"), std::string::npos);

    Json video_args = caller;
    video_args["keyword"] = "防晒霜";
    const Json listed = program.call("fetch_douyin_hot_topic_videos", video_args);
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_EQ(listed["value"]["provider"], "tikhub_douyin_video_search");
    EXPECT_EQ(listed["value"]["topics"].size(), 3u);

    std::vector<Json> bodies;
    for (const Json& request : cloud.requests())
        if (request["path"].get<std::string>().starts_with("/api/cloud/hot-topics/douyin/"))
            bodies.push_back(Json::parse(request["body"].get<std::string>()));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], Json::parse(R"({"date_window":24,"direction":"夏季防晒","page":1,"page_size":20,"tags":[],"task_id":"copy-e2e"})"));
    EXPECT_EQ(bodies[1], Json::parse(R"({"backtrace":"","keyword":"防晒霜","offset":0,"page":1,"search_id":"","task_id":"copy-e2e"})"));

    const stdfs::path data_root = home.path() / "Library/Application Support/OrvaneEcommerceAssistant";
    auto connection = sqlite::Connection::open(data_root / "data/nuvra.db");
    ASSERT_TRUE(connection);
    auto statement = connection->prepare(
        "SELECT call_id, tool_id, status FROM tool_calls WHERE task_id = 'copy-e2e' ORDER BY created_at_ms, rowid");
    ASSERT_TRUE(statement);
    for (const char* prefix : {"douyin-hot-topic-search-", "douyin-hot-topic-videos-"}) {
        auto row = statement->step();
        ASSERT_TRUE(row && *row) << prefix;
        EXPECT_TRUE(statement->get<std::string>(0)->starts_with(prefix)) << *statement->get<std::string>(0);
        EXPECT_EQ(*statement->get<std::string>(1), "nuvra.self_media.douyin_hot_topics");
        EXPECT_EQ(*statement->get<std::string>(2), "completed");
    }
    EXPECT_FALSE(*statement->step());

    // Three pictures the system staged in its workspaces go to the desktop, each copy verified.
    std::vector<std::string> pictures;
    for (int i = 1; i <= 3; ++i) {
        const stdfs::path picture = data_root / "workspaces/copywriter-images" / fmt::format("note-{}.png", i);
        stdfs::create_directories(picture.parent_path());
        ASSERT_TRUE(fs::write_file(picture, fmt::format("\x89PNG picture {}", i)));
        pictures.push_back(picture.string());
    }
    const Json saved = program.call(
        "save_xiaohongshu_material_package",
        {{"expertId", "copywriter"},
         {"request",
          {{"taskId", "copy-e2e"}, {"title", "夏季防晒: 清单?"}, {"body", "正文"}, {"topics", {"防晒"}},
           {"imagePaths", pictures}, {"imageNames", {"a.png", "b.png", "c.png"}}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const stdfs::path folder = saved["value"]["folderPath"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), desktop);
    EXPECT_TRUE(folder.filename().string().starts_with("小红书素材包-夏季防晒 清单-")) << folder;
    EXPECT_EQ(saved["value"]["textPath"], (folder / "文案.txt").string());
    ASSERT_EQ(saved["value"]["imagePaths"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const stdfs::path copy = saved["value"]["imagePaths"][i].get<std::string>();
        EXPECT_EQ(copy, folder / fmt::format("0{}.png", i + 1));
        EXPECT_EQ(fs::read_file(copy).value_or(""), fs::read_file(pictures[static_cast<std::size_t>(i)]).value_or("-"));
    }
    EXPECT_EQ(fs::read_file(folder / "文案.txt").value_or(""), "标题\n夏季防晒: 清单?\n\n正文\n正文\n\n话题\n#防晒");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(desktop)) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace nuvra
