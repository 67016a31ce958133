// Document pictures in the real program (headless host) against the local cloud stand-in: a picture
// generated and described, a renewed attempt whose picture does not decode keeping the first, the
// request log in the data root's logs, the copywriter's picture under its own skill, and pictures that
// declare far more pixels than they hold, or cost gigabytes in their samples, refused before decoding.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/picture_bombs.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

class VisualProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(program.register_account("visual@example.com")["ok"], true);
        for (const auto& [id, role] : {std::pair{"document", "document"}, std::pair{"copywriter", "copywriter"}}) {
            const Json saved = program.call("save_expert", {{"expert",
                                                             {{"id", id},
                                                              {"name", "专家"},
                                                              {"role", role},
                                                              {"description", "说明"},
                                                              {"avatarLabel", "专"},
                                                              {"status", "ready"}}}});
            ASSERT_EQ(saved["ok"], true) << saved.dump();
        }
    }

    Json visual(const std::string& command, const std::string& expert, Json recovery) {
        return program.call(command, {{"expertId", expert},
                                      {"parentTaskId", " deck 1 "},
                                      {"visualIndex", 1},
                                      {"recoveryAttempt", recovery},
                                      {"prompt", "一张\u0001简洁的产品图\n白底"},
                                      {"size", "1024x1024"}});
    }
    stdfs::path data_root() const { return home.path() / "Library/Application Support/OrvaneEcommerceAssistant"; }

    // The document picture of `parent`, whose generation the cloud answers with `url`.
    Json visual_from(const std::string& parent, const std::string& url) {
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"idempotencyKey", parent + ":image:1"}, {"path", "/v1/images/generations"},
                    {"body", {{"data", {{{"url", url}}}}}}});
        return program.call("generate_document_presentation_visual",
                            {{"expertId", "document"}, {"parentTaskId", parent}, {"visualIndex", 1},
                             {"recoveryAttempt", 0}, {"prompt", "产品图"}, {"size", "1024x1024"}});
    }
    // The cloud serves `bytes` at "/files/<name>"; its address.
    std::string serve(const std::string& name, const std::string& bytes) {
        const std::string served = "/files/" + name;
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"method", "GET"}, {"path", served}, {"bodyBase64", crypto::base64_encode(bytes)},
                    {"contentType", "image/png"}});
        return served;
    }
    bool nothing_stored(const std::string& parent) const {
        const stdfs::path folder = data_root() / "workspaces/document" / parent / "presentation-images";
        return !stdfs::exists(folder) || stdfs::is_empty(folder);
    }

    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin()};
};

TEST_F(VisualProcess, PicturesAndAFailedRetryKeepingTheFirst) {
    const Json first = visual("generate_document_presentation_visual", "document", nullptr);
    ASSERT_EQ(first["ok"], true) << first.dump();
    const Json picture = first["value"];
    EXPECT_EQ(picture.size(), 7u);
    EXPECT_EQ(picture["filename"], "visual-0001.png");
    EXPECT_EQ(picture["assetId"], nullptr);
    const stdfs::path path = picture["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), data_root() / "workspaces/document/_deck_1_/presentation-images");
    const std::string bytes = fs::read_file(path).value();
    EXPECT_EQ(picture["sha256"], crypto::sha256_hex(bytes));
    EXPECT_EQ(picture["sizeBytes"], bytes.size());
    EXPECT_GT(picture["width"].get<int>(), 0);

    // The renewed attempt gets a picture that does not decode: the first stays, no ".part" is left.
    cloud.call(http::Method::Post, "/__control/replies",
               {{"idempotencyKey", "deck 1 :image:1:recovery:1"},  // the client sends the key trimmed
                {"path", "/v1/images/generations"},
                {"body", {{"data", {{{"url", "data:image/png;base64," + crypto::base64_encode("not a picture")}}}}}}});
    const Json retry = visual("generate_document_presentation_visual", "document", 1);
    ASSERT_EQ(retry["ok"], false) << retry.dump();
    EXPECT_TRUE(retry["error"].get<std::string>().starts_with("识别 PPT 配图格式失败：")) << retry.dump();
    EXPECT_EQ(fs::read_file(path).value(), bytes);
    EXPECT_EQ(test::names_in(path.parent_path()), std::vector<std::string>{"visual-0001.png"});

    std::vector<std::string> keys;
    for (const Json& request : cloud.requests())
        if (request["path"] == "/v1/images/generations") {
            for (const Json& pair : request["headers"])
                if (pair[0] == "Idempotency-Key" || pair[0] == "idempotency-key") keys.push_back(pair[1].get<std::string>());
            EXPECT_EQ(Json::parse(request["body"].get<std::string>())["prompt"], "一张简洁的产品图\n白底");
        }
    EXPECT_EQ(keys, (std::vector<std::string>{"deck 1 :image:1", "deck 1 :image:1:recovery:1"}));

    std::ifstream log(data_root() / "logs/nuvra-ppt-image-request.log");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "task= deck 1  index=1 recovery_attempt=0 size=1024x1024 request_size=1024x1024 prompt_chars=11");
    EXPECT_EQ(stdfs::status(data_root() / "logs/nuvra-ppt-image-request.log").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(VisualProcess, TheCopywritersPictureUnderItsOwnSkill) {
    const Json made = visual("generate_copywriter_document_visual", "copywriter", 0);
    ASSERT_EQ(made["ok"], true) << made.dump();
    EXPECT_EQ(stdfs::path(made["value"]["path"].get<std::string>()).parent_path(),
              data_root() / "workspaces/document/_deck_1_/presentation-images");
    EXPECT_EQ(visual("generate_document_presentation_visual", "copywriter", 0)["error"],
              "Nuvra PPT 制作技能已关闭，请在技能菜单中启用后重试。");
}

// Pictures from the cloud whose header declares far more pixels than they hold, as a data URL or served
// from the service's origin, are refused as they arrive: nothing is decoded and nothing is stored.
TEST_F(VisualProcess, CloudPictureBombsAreRefused) {
    int n = 0;
    for (const auto& bomb : test::picture_bombs()) {
        const std::string served = serve(bomb.name + ".png", bomb.bytes);
        for (const std::string& url : {"data:image/png;base64," + crypto::base64_encode(bomb.bytes), served}) {
            const std::string parent = "bomb-" + std::to_string(++n);
            EXPECT_EQ(visual_from(parent, url),
                      (Json{{"ok", false},
                            {"error", fmt::format("生成图片尺寸 {0}x{0} 超过解码限制（每边最多 32768 像素，"
                                                  "总计最多 268435456 像素）。",
                                                  bomb.side)}}))
                << bomb.name << " " << url.substr(0, 16);
            EXPECT_TRUE(nothing_stored(parent)) << parent;
        }
    }
}

// Pictures within the pixel limit whose samples would take gigabytes, or whose format the program does not
// read, are refused before any pixel is decoded, and the program's memory does not grow with them. Most
// are refused as they arrive; a text matrix, which no loader recognises in memory, when it is decoded.
TEST_F(VisualProcess, CloudPicturesCostlyInTheirSamplesAreRefused) {
    const std::uint64_t peak_before = program.peak_memory();
    int n = 0;
    for (const auto& picture : test::costly_pictures()) {
        const std::string served = serve(picture.name, picture.bytes);
        const std::string expected =
            picture.name == "matrix" ? "PPT 配图无法解码：" + picture.refusal : "生成图片无法使用：" + picture.refusal;
        for (const std::string& url : {"data:image/png;base64," + crypto::base64_encode(picture.bytes), served}) {
            const std::string parent = "costly-" + std::to_string(++n);
            EXPECT_EQ(visual_from(parent, url), (Json{{"ok", false}, {"error", expected}}))
                << picture.name << " " << url.substr(0, 16);
            EXPECT_TRUE(nothing_stored(parent)) << parent;
        }
    }
    EXPECT_LT(program.peak_memory() - peak_before, std::uint64_t{100} << 20);
}

}  // namespace
}  // namespace nuvra
