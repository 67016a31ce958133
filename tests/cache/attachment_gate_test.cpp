// What the commands that read an attachment may reach: the files a row names only in the managed
// places, the authorized roots and the picked files; source URLs off the cloud's origin only at public
// addresses, every redirect judged again.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cache_fixture.hpp"
#include "common/crypto.hpp"

namespace nuvra {
namespace {

using test::CacheCommandsTest;
using test::FakeReply;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kOutside = "error: 该文件不在Nuvra管理的目录中，已拒绝访问。";

class AttachmentGateTest : public CacheCommandsTest {
  protected:
    void SetUp() override {
        CacheCommandsTest::SetUp();
        outside = dir_.path() / "outside";
        stdfs::create_directories(outside);
        stdfs::create_directories(paths.workspaces_dir / "t");
    }

    stdfs::path put(const stdfs::path& path, std::string_view bytes) {
        stdfs::create_directories(path.parent_path());
        EXPECT_TRUE(fs::write_file(path, bytes));
        return path;
    }

    void set_column(const std::string& id, const std::string& name, const std::string& value) {
        ASSERT_TRUE(exec("UPDATE attachments SET " + name + " = ?1 WHERE id = ?2", value, id));
    }

    // The command's arguments for an attachment id.
    static Json args_for(const std::string& command, const std::string& id) {
        if (command == "save_video_to_task") return {{"attachmentId", id}, {"taskId", "task-1"}};
        return {{"attachmentId", id}};
    }

    stdfs::path outside;
};

struct Reader {
    const char* command;
    const char* kind;
    const char* name;
    const char* mime;
    const char* column;  // the stored path the command would read
};

// Every command that reads a file an attachment row names, with the column it reads.
constexpr Reader kReaders[] = {
    {"get_document_preview", "file", "a.txt", "text/plain", "local_path"},
    {"get_document_preview", "file", "a.txt", "text/plain", "source_path"},
    {"get_document_preview", "file", "a.txt", "text/plain", "preview_path"},
    {"download_document", "file", "a.zip", "application/zip", "local_path"},
    {"download_document", "file", "a.zip", "application/zip", "source_path"},
    {"download_image_original", "image", "a.png", "image/png", "local_path"},
    {"download_image_original", "image", "a.png", "image/png", "source_path"},
    {"ensure_image_thumbnail", "image", "a.png", "image/png", "local_path"},
    {"ensure_image_thumbnail", "image", "a.png", "image/png", "thumbnail_path"},
    {"ensure_video_cover", "video", "a.mp4", "video/mp4", "local_path"},
    {"ensure_video_cover", "video", "a.mp4", "video/mp4", "source_path"},
    {"ensure_video_cover", "video", "a.mp4", "video/mp4", "thumbnail_path"},
    {"get_video_playback_source", "video", "a.mp4", "video/mp4", "local_path"},
    {"save_video_to_task", "video", "a.mp4", "video/mp4", "local_path"},
};

TEST_F(AttachmentGateTest, EveryReaderRefusesFilesOutsideThePlaces) {
    const stdfs::path secret = put(outside / "secret.txt", "secret");
    // A link inside the workspaces is judged by what it points at.
    stdfs::create_symlink(secret, paths.workspaces_dir / "t" / "innocent.png");
    // A legitimate document beside the preview path, so only the preview path is out of place.
    const stdfs::path own = put(paths.workspaces_dir / "t" / "own.txt", "own");
    const std::string digest = crypto::sha256_hex("secret");

    int n = 0;
    for (const Reader& r : kReaders) {
        for (const stdfs::path& target : {stdfs::path("/etc/passwd"), paths.workspaces_dir / "t" / "innocent.png"}) {
            const std::string id = "r" + std::to_string(++n);
            add_attachment(id, r.kind, r.name, r.mime, std::nullopt, std::nullopt, 0, "remote_only", digest);
            if (std::string_view(r.column) == "preview_path") set_column(id, "local_path", own.string());
            set_column(id, r.column, target.string());
            const std::string what = fmt::format("{} {} -> {}", r.command, r.column, target.string());
            EXPECT_EQ(call(r.command, args_for(r.command, id)), kOutside) << what;
            EXPECT_EQ(attachment_state(id), (test::Rows{{"metadata_only", "remote_only"}})) << what;
        }
    }
    // Nothing was read into the caches, recorded or copied, and ffmpeg never ran.
    EXPECT_EQ(value("SELECT COUNT(*) FROM cache_entries"), "0");
    EXPECT_TRUE(stdfs::is_empty(paths.cache_dir / "objects"));
    EXPECT_FALSE(stdfs::exists(paths.workspaces_dir / "task-1"));
    EXPECT_FALSE(stdfs::exists(ffmpeg_log));
}

TEST_F(AttachmentGateTest, TheManagedPlacesTheRootsAndPickedFilesAreRead) {
    const stdfs::path root = dir_.path() / "authorized";
    put(root / "r.txt", "from a root");
    ASSERT_TRUE(files->authorize_root(root));
    const stdfs::path picked = put(outside / "picked.txt", "picked");
    ASSERT_TRUE(files->authorize_selected_files({picked}));
    const struct {
        stdfs::path path;
        std::string answer;  // the preview's text, or the refusal
    } cases[] = {
        {put(paths.workspaces_dir / "t" / "w.txt", "in the workspaces"), "in the workspaces"},
        {put(paths.cache_dir / "objects" / "ab" / "c.txt", "in the cache"), "in the cache"},
        {root / "r.txt", "from a root"},
        {picked, "picked"},
        {put(desktop / "d.txt", "on the desktop"), "on the desktop"},
        {put(desktop / "sub" / "d.txt", "below the desktop"), std::string(kOutside)},
        {put(outside / "sibling.txt", "beside a picked file"), std::string(kOutside)},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "p" + std::to_string(++n);
        add_attachment(id, "file", "p.txt", "text/plain", std::nullopt, c.path.string());
        const std::string reply = call("get_document_preview", {{"attachmentId", id}});
        if (c.answer.starts_with("error: ")) {
            EXPECT_EQ(reply, c.answer) << c.path;
        } else {
            EXPECT_EQ(Json::parse(reply)["text"], c.answer) << c.path;
        }
    }
}

TEST_F(AttachmentGateTest, SourcesOffTheCloudOriginReachPublicAddressesOnly) {
    // The fixture trusts the server's own origin, as the program trusts the cloud's. The same server
    // named "localhost" is just a loopback address; a trusted answer redirecting there is checked again.
    const std::string loopback = fmt::format("http://localhost:{}/secret", server.port());
    server.set_default("GET", "/redirect", FakeReply::redirect(302, loopback));
    server.set_default("GET", "/secret", FakeReply::text(200, "secret", "application/octet-stream"));

    const struct {
        const char* command;
        const char* kind;
        const char* name;
        const char* mime;
        const char* said;
    } readers[] = {
        {"get_document_preview", "file", "a.txt", "text/plain", "error: document download failed: "},
        {"download_document", "file", "a.zip", "application/zip", "error: document download failed: "},
        {"download_image_original", "image", "a.png", "image/png", "error: image download failed: "},
        {"ensure_image_thumbnail", "image", "a.png", "image/png", "error: image download failed: "},
        {"start_video_download", "video", "a.mp4", "video/mp4", "error: video request failed: "},
        {"get_video_playback_source", "video", "a.mp4", "video/mp4", "error: video request failed: "},
        {"ensure_video_cover", "video", "a.mp4", "video/mp4", "error: video request failed: "},
    };
    const std::string refusal = fmt::format("http://localhost:{} is a private, local, link-local, or non-routable address",
                                            server.port());
    int n = 0;
    for (const auto& r : readers) {
        for (const std::string& url : {loopback, server.url("/redirect")}) {
            // ffmpeg follows redirects on its own: a cover is judged by the address it starts at.
            if (std::string_view(r.command) == "ensure_video_cover" && url != loopback) continue;
            const std::string id = "u" + std::to_string(++n);
            add_attachment(id, r.kind, r.name, r.mime, url);
            EXPECT_EQ(call(r.command, {{"attachmentId", id}}), r.said + refusal) << r.command << " " << url;
        }
    }
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/redirect");
    EXPECT_FALSE(stdfs::exists(ffmpeg_log));
}

}  // namespace
}  // namespace nuvra
