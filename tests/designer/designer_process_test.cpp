// The designer's commands in the real program (headless host) against the local cloud stand-in: a preview
// of a real PNG in an authorized root, priced from the stand-in's document after one forced refresh; its
// restore after a restart; the skill switch on both; and the designer's profile.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "designer/designer_fixture.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using test::HeadlessProgram;

std::size_t capability_requests(const test::LocalCloud& cloud) {
    std::size_t count = 0;
    for (const Json& request : cloud.requests())
        if (request["path"] == "/api/v1/canvas/capabilities") ++count;
    return count;
}

bool capability_cached(const std::filesystem::path& home) {
    auto connection =
        sqlite::Connection::open(home / "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
    if (!connection) return false;
    auto statement = connection->prepare("SELECT COUNT(*) FROM canvas_capability_cache");
    if (!statement) return false;
    auto row = statement->step();
    if (!row || !*row) return false;
    auto count = statement->get<std::int64_t>(0);
    return count && *count > 0;
}

// Waits (generously) for work in other processes, checking every 50 ms.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

TEST(DesignerProcess, PreviewRefreshRestoreAndProfile) {
    test::TempDir home;
    test::LocalCloud cloud;
    // The document cached at sign-in no longer offers plain generation.
    cloud.call(http::Method::Post, "/__control/replies",
               {{"method", "GET"},
                {"path", "/api/v1/canvas/capabilities"},
                {"status", 200},
                {"body",
                 {{"capabilities",
                   {{{"intent", "main_image"}, {"capability_version", "old"}, {"available", true}, {"points_from", 6}}}}}}});
    const auto shop = home.path() / "shop";
    std::filesystem::create_directories(shop);
    const std::string source = (std::filesystem::canonical(shop) / "cup.png").string();
    ecommerce_designer::test::write_png(source, 64, 48, 90);

    Json preview;
    {
        HeadlessProgram program(home.path(), cloud.origin());
        const Json profile = program.call("get_ecommerce_designer_profile");
        ASSERT_EQ(profile["ok"], true) << profile.dump();
        EXPECT_EQ(profile["value"]["id"], "visual");
        EXPECT_EQ(profile["value"]["sop"].size(), 5u);

        const Json registered = program.register_account("designer@example.com");
        ASSERT_EQ(registered["ok"], true) << registered.dump();
        ASSERT_TRUE(eventually([&] { return capability_cached(home.path()); }));
        ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);

        // A skill the user switched off is refused before any capability is read.
        ASSERT_EQ(program.call("set_tool_grant", {{"expertId", "visual"}, {"toolId", "nuvra.visual.poster"}, {"enabled", false}})["ok"],
                  true);
        const Json refused = program.call(
            "preview_ecommerce_design",
            {{"request",
              {{"intent", "image_generate"}, {"skillId", "nuvra.visual.poster"}, {"sourcePaths", {source}}, {"prompt", "海报"}}}});
        EXPECT_EQ(refused.value("error", std::string()), "员工 visual 未授权或已关闭技能：nuvra.visual.poster") << refused.dump();
        EXPECT_EQ(capability_requests(cloud), 1u);

        const Json made = program.call(
            "preview_ecommerce_design",
            {{"request", {{"intent", "image_generate"}, {"sourcePaths", {source}}, {"prompt", " 保温杯白底图 "}}}});
        ASSERT_EQ(made["ok"], true) << made.dump();
        EXPECT_EQ(capability_requests(cloud), 2u);
        preview = made["value"];
        EXPECT_EQ(preview["capabilityVersion"], "2026-06-01");
        EXPECT_EQ(preview["estimatedPoints"], 4.0);
        EXPECT_EQ(preview["expertId"], "visual");
        EXPECT_EQ(preview["input"]["prompt"], "保温杯白底图");
        EXPECT_EQ(preview["input"]["sources"][0]["path"], source);
        EXPECT_EQ(preview["input"]["sources"][0]["width"], 64);
        EXPECT_FALSE(preview["input"].contains("setType"));
        ASSERT_TRUE(program.terminate(std::chrono::seconds(30)));
    }

    // After a restart the page brings the preview back; a preview switched to the skill turned off is not.
    HeadlessProgram restarted(home.path(), cloud.origin());
    const Json restored = restarted.call("restore_ecommerce_design_preview", {{"preview", preview}});
    ASSERT_EQ(restored["ok"], true) << restored.dump();
    EXPECT_EQ(restored["value"], preview);
    Json poster = preview;
    poster["input"]["skillId"] = "nuvra.visual.poster";
    EXPECT_EQ(restarted.call("restore_ecommerce_design_preview", {{"preview", poster}}).value("error", std::string()),
              "员工 visual 未授权或已关闭技能：nuvra.visual.poster");
    Json broken = preview;
    broken.erase("acceptanceCriteria");
    EXPECT_EQ(restarted.call("restore_ecommerce_design_preview", {{"preview", broken}}).value("error", std::string()),
              "invalid args `preview` for command `restore_ecommerce_design_preview`: missing field `acceptanceCriteria`");
}

}  // namespace
}  // namespace nuvra
