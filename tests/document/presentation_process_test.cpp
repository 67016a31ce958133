// A deck in the real program (headless host) against the local cloud stand-in: its picture generated in
// the cloud and stored as the expert's attachment, the editable HTML source saved and read back, and the
// PPTX built by the officecli we ship, with its desktop copy and every run logged by the stand-in.

#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/zip_reader.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

class PresentationProcess : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(desktop());
        ok("cloud_register", {{"request",
                               {{"email", "deck@example.com"},
                                {"password", "correct horse"},
                                {"name", nullptr},
                                {"agreementAccepted", true},
                                {"agreementVersion", "2026-08-v2"}}}});
        ok("save_expert", {{"expert", {{"id", "document"}, {"name", "文档专家"}, {"role", "document"},
                                       {"description", "说明"}, {"avatarLabel", "文"}, {"status", "ready"}}}});
        for (const char* tool : {"nuvra.document.presentation", "nuvra.office.pptx"})
            ok("set_tool_grant", {{"expertId", "document"}, {"toolId", tool}, {"enabled", true}});
        ok("save_conversation", {{"conversation", {"c1", "document", "方案", 0, 0, false}}});
    }

    Json ok(const std::string& command, const Json& args) {
        const Json reply = program.call(command, args);
        EXPECT_EQ(reply["ok"], true) << command << ": " << reply.dump();
        return reply["value"];
    }
    // The assistant's message in the conversation, carrying one stored file.
    void save_with_attachment(const std::string& message, const std::string& id, const std::string& kind,
                              const std::string& mime, const std::string& path) {
        ok("save_message",
           {{"message", {{"id", message}, {"conversationId", "c1"}, {"role", "assistant"}, {"kind", "file"},
                         {"content", ""}, {"status", "sent"}, {"createdAtMs", 2},
                         {"attachments", {{{"id", id}, {"kind", kind}, {"name", stdfs::path(path).filename().string()},
                                           {"mimeType", mime}, {"sizeBytes", stdfs::file_size(path)},
                                           {"localPath", path}, {"cacheState", "cached"},
                                           {"downloadStatus", "complete"}, {"loadPolicy", "full_on_demand"},
                                           {"pinned", false}, {"createdAtMs", 2}}}}}}});
    }
    stdfs::path desktop() const { return home.path() / "Desktop"; }
    stdfs::path log() const { return home.path() / "officecli.log"; }

    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin(), {{"NUVRA_OFFICECLI_STANDIN_LOG", log().string()}}};
};

TEST_F(PresentationProcess, APictureItsHtmlSourceAndTheDeckWithItsDesktopCopy) {
    // The slide's picture, generated in the cloud and kept as the expert's attachment.
    const Json picture = ok("generate_document_presentation_visual", {{"expertId", "document"},
                                                                      {"parentTaskId", "task-1"},
                                                                      {"visualIndex", 1},
                                                                      {"recoveryAttempt", 0},
                                                                      {"prompt", "产品主图"},
                                                                      {"size", "1024x1024"}});
    save_with_attachment("m-picture", "a-picture", "image", "image/png", picture["path"].get<std::string>());

    // The editable source, saved with its desktop copy and read back through its attachment.
    const std::string html = "<!DOCTYPE html><section class=\"slide\"><h1>季度方案</h1></section>";
    const Json source = ok("save_document_presentation_html",
                           {{"expertId", "document"},
                            {"request", {{"taskId", "task-1"}, {"title", "方案"}, {"html", html}, {"saveToDesktop", true}}}});
    EXPECT_EQ(source["name"], "方案-可编辑源.html");
    EXPECT_EQ(source["desktopPath"], (desktop() / "方案-可编辑源.html").string());
    EXPECT_EQ(fs::read_file(source["desktopPath"].get<std::string>()).value(), html);
    save_with_attachment("m-html", "a-html", "file", "text/html", source["path"].get<std::string>());
    EXPECT_EQ(ok("read_document_presentation_html", {{"expertId", "document"}, {"attachmentId", "a-html"}}), html);

    // The deck: one slide with a heading and the picture, copied to the desktop.
    const Json heading{{"kind", "text"}, {"text", "季度方案"}, {"x", 0.5}, {"y", 0.4}, {"width", 6}, {"height", 1},
                       {"fontSize", 28}, {"color", "333333"}, {"opacity", 1}};
    const Json image{{"kind", "image"}, {"assetKey", "k1"}, {"x", 0.5}, {"y", 2}, {"width", 4}, {"height", 2},
                     {"opacity", 1}, {"cropMode", "cover"}};
    const Json deck = ok(
        "generate_document_presentation",
        {{"expertId", "document"},
         {"request",
          {{"taskId", "task-1"},
           {"title", "方案"},
           {"snapshot", {{"schemaVersion", "3.0"}, {"title", "方案"},
                         {"slides", {{{"backgroundColor", "FFFFFF"}, {"elements", {heading, image}}}}}}},
           {"visualAssets", {{{"assetKey", "k1"}, {"attachmentId", "a-picture"}}}},
           {"saveToDesktop", true}}}});
    EXPECT_EQ(deck["name"], "方案.pptx");
    EXPECT_EQ(deck["slideCount"], 1);
    EXPECT_EQ(deck["desktopPath"], (desktop() / "方案.pptx").string());
    EXPECT_EQ(stdfs::file_size(deck["desktopPath"].get<std::string>()), deck["sizeBytes"].get<std::uint64_t>());

    auto package = zip::ZipReader::open(deck["path"].get<std::string>());
    ASSERT_TRUE(package) << package.error().display();
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
                             "ppt/slideMasters/slideMaster1.xml", "ppt/slideLayouts/slideLayout1.xml", "ppt/theme/theme1.xml",
                             "ppt/slides/slide1.xml", "ppt/media/image1.png"})
        EXPECT_TRUE(package->contains(part)) << part;
    const std::string slide = package->read("ppt/slides/slide1.xml").value_or("");
    EXPECT_NE(slide.find("<a:t>季度方案</a:t>"), std::string::npos) << slide;
    EXPECT_NE(slide.find("<p:pic>"), std::string::npos) << slide;
    EXPECT_EQ(package->read("ppt/media/image1.png").value_or(""), fs::read_file(picture["path"].get<std::string>()).value());

    // s + e + 3 runs in order, each with the fixed environment whatever the program's own was.
    std::vector<std::string> heads;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
        const Json run = Json::parse(line);
        heads.push_back(run["argv"][0].get<std::string>() + (run["argv"].size() > 4 ? " " + run["argv"][4].get<std::string>() : ""));
        EXPECT_EQ(run["env"], (Json{{"OFFICECLI_SKIP_UPDATE", "1"}, {"OFFICECLI_NO_AUTO_INSTALL", "1"},
                                    {"OFFICECLI_RESIDENT_FLUSH", "each"}, {"DOTNET_BUNDLE_EXTRACT_BASE_DIR", nullptr}}));
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"create", "add slide", "add shape", "add picture", "validate", "close"}));
}

}  // namespace
}  // namespace nuvra
