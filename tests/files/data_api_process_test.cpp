// The data tools and the API reader in the real program (headless host): every data operation through
// run_data_tool with its audit row, paths that escape the authorized folder refused, and run_api_read
// refusing the user's own machine and network however the address is written.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

void make_media(const std::vector<std::string>& input, const stdfs::path& output) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.push_back(output.string());
    auto made = process::run(argv);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
}

TEST(DataApiProcess, DataToolsAndApiReadsThroughTheHeadlessHost) {
    test::TempDir home;
    const stdfs::path base = stdfs::canonical(home.path());
    const stdfs::path shop = base / "shop";
    const stdfs::path outside = base / "outside";
    stdfs::create_directories(shop);
    stdfs::create_directories(outside);
    ASSERT_TRUE(fs::write_file(shop / "NOTES.TXT", "本周主推：保温杯"));
    ASSERT_TRUE(fs::write_file(outside / "secret.txt", "secret"));
    make_media({"-f", "lavfi", "-i", "color=c=red:s=400x300", "-frames:v", "1"}, shop / "photo.jpg");
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2"}, shop / "tone.wav");
    stdfs::create_symlink(outside / "secret.txt", shop / "link.txt");
    for (const char* name : {"dangling.csv", "dangling.png", "dangling.wav"})
        stdfs::create_symlink(outside / name, shop / name);

    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());
    ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
    const std::string expert = "finance";
    for (const char* tool : {"data.read", "data.write", "api.read"})
        ASSERT_EQ(program.call("set_tool_grant", {{"expertId", expert}, {"toolId", tool}, {"enabled", true}})["ok"], true);
    const Json caller{{"userId", "local-user"}, {"expertId", expert}, {"taskId", "data-e2e"}, {"stepId", "s1"},
                      {"confirmed", true}};
    auto call = [&](const char* command, Json request) {
        Json args = caller;
        args["request"] = std::move(request);
        return program.call(command, args);
    };
    auto ok = [&](Json request) {
        const Json answer = call("run_data_tool", std::move(request));
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"];
    };
    auto path = [](const stdfs::path& p) { return p.string(); };

    EXPECT_EQ(ok({{"operation", "document_preview"}, {"source", path(shop / "NOTES.TXT")}})["details"]["text"],
              "本周主推：保温杯");
    EXPECT_EQ(ok({{"operation", "image_info"}, {"source", path(shop / "photo.jpg")}})["details"],
              (Json{{"width", 400}, {"height", 300}, {"format", "jpeg"}, {"color", "Rgb8"}}));
    EXPECT_EQ(ok({{"operation", "media_probe"}, {"source", path(shop / "tone.wav")}})["count"], 1);
    EXPECT_EQ(ok({{"operation", "csv_write"}, {"destination", path(shop / "out" / "t.csv")}, {"rows", Json::array({Json::array({"a", "b,c"})})}})["count"], 1);
    EXPECT_EQ(*fs::read_file(shop / "out" / "t.csv"), "a,\"b,c\"\n");
    EXPECT_EQ(ok({{"operation", "xlsx_write"}, {"destination", path(shop / "out" / "t.xlsx")}, {"rows", Json::array({Json::array({"007"})})}})["count"], 1);
    EXPECT_EQ(ok({{"operation", "image_resize"}, {"source", path(shop / "photo.jpg")},
                  {"destination", path(shop / "out" / "small.webp")}, {"width", 100}, {"height", 100}})["details"],
              (Json{{"width", 100}, {"height", 75}}));
    EXPECT_EQ(ok({{"operation", "media_convert"}, {"source", path(shop / "tone.wav")},
                  {"destination", path(shop / "out" / "tone.flac")}, {"format", "flac"}})["details"],
              (Json{{"format", "flac"}}));

    // Escapes: a source outside the root, a link that points out, destinations that are dangling links.
    const std::string outside_text = "path is outside authorized directories: ";
    const struct {
        Json request;
        std::string error;
    } refusals[] = {
        {{{"operation", "document_preview"}, {"source", path(outside / "secret.txt")}},
         outside_text + path(outside / "secret.txt")},
        {{{"operation", "document_preview"}, {"source", path(shop / "link.txt")}}, outside_text + path(outside / "secret.txt")},
        {{{"operation", "csv_write"}, {"destination", path(shop / "dangling.csv")}, {"rows", Json::array({Json::array({"x"})})}},
         outside_text + path(shop / "dangling.csv")},
        {{{"operation", "image_resize"}, {"source", path(shop / "photo.jpg")}, {"destination", path(shop / "dangling.png")},
          {"width", 10}, {"height", 10}},
         outside_text + path(shop / "dangling.png")},
        {{{"operation", "media_convert"}, {"source", path(shop / "tone.wav")}, {"destination", path(shop / "dangling.wav")}},
         outside_text + path(shop / "dangling.wav")},
    };
    for (const auto& refusal : refusals) EXPECT_EQ(call("run_data_tool", refusal.request)["error"], refusal.error);
    for (const char* name : {"dangling.csv", "dangling.png", "dangling.wav"}) EXPECT_FALSE(stdfs::exists(outside / name));

    // The API reader never reaches this machine or its network.
    const std::string private_text =
        "invalid API read request: private, local, link-local, or non-routable API addresses are not allowed";
    const char* ssrf[] = {"https://127.0.0.1/", "https://localhost:8443/", "https://10.20.30.40/x",
                          "https://169.254.169.254/latest/meta-data/", "https://[::1]/", "https://[::ffff:127.0.0.1]/",
                          "https://[64:ff9b::a00:1]/", "https://2130706433/"};
    for (const char* url : ssrf) EXPECT_EQ(call("run_api_read", {{"url", url}})["error"], private_text) << url;
    const std::string plain = call("run_api_read", {{"url", "http://example.com/"}})["error"];
    EXPECT_TRUE(plain.starts_with("tool input is invalid: ")) << plain;

    const stdfs::path data_root = home.path() / "Library/Application Support/OrvaneEcommerceAssistant";
    auto connection = sqlite::Connection::open(data_root / "data/nuvra.db");
    ASSERT_TRUE(connection);
    auto statement = connection->prepare(
        "SELECT tool_id, status, IFNULL(error_code, '') FROM tool_calls WHERE task_id = 'data-e2e' "
        "ORDER BY created_at_ms, rowid");
    ASSERT_TRUE(statement);
    std::vector<std::string> rows;
    while (true) {
        auto row = statement->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        rows.push_back(*statement->get<std::string>(0) + " " + *statement->get<std::string>(1) + " " +
                       *statement->get<std::string>(2));
    }
    std::vector<std::string> expected{"data.read completed ",  "data.read completed ",  "data.read completed ",
                                      "data.write completed ", "data.write completed ", "data.write completed ",
                                      "data.write completed ", "data.read failed PERMISSION_DENIED",
                                      "data.read failed PERMISSION_DENIED", "data.write failed PERMISSION_DENIED",
                                      "data.write failed PERMISSION_DENIED", "data.write failed PERMISSION_DENIED"};
    for (std::size_t i = 0; i < std::size(ssrf); ++i) expected.push_back("api.read failed INVALID_ARGUMENT");
    expected.push_back("api.read rejected INVALID_ARGUMENT");
    EXPECT_EQ(rows, expected);
    auto status = program.terminate(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

}  // namespace
}  // namespace nuvra
