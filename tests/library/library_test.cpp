// The file library: the attachment gate's refusals in order, the listing (kinds, order, limits, stale
// rows, links), the desktop candidates, and deletion's outcome for every kind of item.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "cloud/cloud_client.hpp"
#include "common/fs.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "host/credential_store.hpp"
#include "library/chat_attachment_paths.hpp"
#include "library/library.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

class RecordingLauncher final : public opener::Launcher {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        calls.push_back("url " + url);
        return {};
    }
    std::expected<void, std::string> open_path(const stdfs::path& path) override {
        calls.push_back("open " + path.string());
        return {};
    }
    std::expected<void, std::string> reveal(const std::vector<stdfs::path>& paths) override {
        calls.push_back("reveal " + paths.front().string());
        return {};
    }
    std::vector<std::string> calls;
};

// Moves items into a folder of its own, or refuses when told to.
class FolderTrash final : public host::Trash {
  public:
    explicit FolderTrash(stdfs::path folder) : folder_(std::move(folder)) { stdfs::create_directories(folder_); }
    std::expected<void, std::string> move_to_trash(const stdfs::path& path) override {
        if (refuse) return std::unexpected(std::string("trash is full"));
        std::error_code ec;
        stdfs::rename(path, folder_ / path.filename(), ec);
        if (ec) return std::unexpected(ec.message());
        trashed.push_back(path);
        return {};
    }
    bool refuse = false;
    std::vector<stdfs::path> trashed;

  private:
    stdfs::path folder_;
};

struct Row {
    std::string id;
    std::string kind = "file";
    std::string name = "n";
    std::optional<std::string> local;
    std::optional<std::string> source;
    std::optional<std::string> asset;
    std::optional<std::string> url;
    std::int64_t created = 1;
};

class LibraryTest : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        base = stdfs::canonical(dir.path());
        paths = AppPaths::from_root(base / "root");
        workspaces = paths.workspaces_dir;
        desktop = base / "Desktop";
        stdfs::create_directories(workspaces);
        stdfs::create_directories(desktop);
        stdfs::create_directories(base / "outside");
        shell.desktop = desktop;
        auto created = FileToolService::create(paths.config_dir, workspaces);
        ASSERT_TRUE(created) << created.error().display();
        files = *created;
        places = AttachmentFilePlaces{&shell, files, paths.cache_dir};
    }

    stdfs::path put(const stdfs::path& path, std::string_view bytes = "x", std::optional<std::int64_t> mtime_s = {}) {
        stdfs::create_directories(path.parent_path());
        EXPECT_TRUE(fs::write_file(path, bytes));
        if (mtime_s) {
            const timespec times[2] = {{*mtime_s, 0}, {*mtime_s, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        return path;
    }

    void add(const Row& r) {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, kind, name, mime_type, size_bytes, asset_id, local_path, "
                         "source_path, source_url, cache_state, download_status, load_policy, created_at_ms) "
                         "VALUES(?1, ?2, ?3, 'm/t', 1, ?4, ?5, ?6, ?7, 'cached', 'complete', 'eager', ?8)",
                         r.id, r.kind, r.name, r.asset, r.local, r.source, r.url, r.created));
    }

    std::vector<std::string> attachment_ids() {
        std::vector<std::string> ids;
        for (const auto& row : rows("SELECT id FROM attachments ORDER BY id")) ids.push_back(row[0]);
        return ids;
    }

    std::vector<std::string> listed(std::optional<std::uint64_t> limit = {}) {
        auto items = get_local_file_library(*store, paths, places, limit);
        EXPECT_TRUE(items) << items.error();
        std::vector<std::string> names;
        if (items)
            for (const auto& item : *items) names.push_back(item.name);
        return names;
    }

    std::string gate(std::string_view id) {
        auto path = validated_chat_attachment_path(id, shell, *store, workspaces);
        return path ? "ok " + path->string() : path.error();
    }

    test::TempDir dir;
    stdfs::path base, workspaces, desktop;
    AppPaths paths;
    test::FakeShell shell;
    std::shared_ptr<FileToolService> files;
    AttachmentFilePlaces places;
};

TEST_F(LibraryTest, AttachmentGateRefusesInOrder) {
    const auto script = put(workspaces / "t" / "run.sh");
    const auto outside_txt = put(base / "outside" / "notes.txt");
    stdfs::create_symlink(script, workspaces / "t" / "report.pdf");
    stdfs::create_symlink(outside_txt, workspaces / "t" / "notes.txt");
    const struct {
        Row row;
        std::string expected;  // "ok <path>" or the refusal
    } cases[] = {
        {{.id = "audio", .kind = "audio", .local = put(workspaces / "a.mp4").string()}, "该附件类型不能作为本地文件打开。"},
        {{.id = "nopath"}, "该附件没有可用的本地文件。"},
        {{.id = "gone", .local = (workspaces / "gone.pdf").string(), .source = put(workspaces / "s.pdf").string()},
         "本地文件已移动或删除。"},
        {{.id = "source", .source = (workspaces / "s.pdf").string()}, "ok " + (workspaces / "s.pdf").string()},
        {{.id = "upper", .kind = "image", .local = put(workspaces / "t" / "P.PDF").string()},
         "ok " + (workspaces / "t" / "P.PDF").string()},
        {{.id = "desk", .local = put(desktop / "d.docx").string()}, "ok " + (desktop / "d.docx").string()},
        {{.id = "desksub", .local = put(desktop / "sub" / "d.docx").string()}, "该文件不在Nuvra管理的目录中，已拒绝访问。"},
        {{.id = "linkout", .local = (workspaces / "t" / "notes.txt").string()}, "该文件不在Nuvra管理的目录中，已拒绝访问。"},
        {{.id = "sh", .local = script.string()}, "出于安全原因，不能打开该附件类型。"},
        {{.id = "noext", .local = put(workspaces / "README").string()}, "出于安全原因，不能打开该附件类型。"},
        // The link's name does not lend the script its extension.
        {{.id = "disguised", .local = (workspaces / "t" / "report.pdf").string()}, "出于安全原因，不能打开该附件类型。"},
        {{.id = "html", .local = put(workspaces / "document-presentations" / "deck.html").string()},
         "ok " + (workspaces / "document-presentations" / "deck.html").string()},
        {{.id = "html2", .local = put(workspaces / "t" / "deck.html").string()}, "出于安全原因，不能打开该附件类型。"},
        {{.id = "bothwrong", .local = put(base / "outside" / "x.sh").string()}, "出于安全原因，不能打开该附件类型。"},
    };
    for (const auto& c : cases) add(c.row);
    EXPECT_EQ(gate("missing"), "attachment not found: missing");
    for (const auto& c : cases) EXPECT_EQ(gate(c.row.id), c.expected) << c.row.id;

    RecordingLauncher launcher;
    EXPECT_TRUE(open_chat_attachment("desk", shell, *store, launcher, workspaces));
    EXPECT_TRUE(reveal_chat_attachment("source", shell, *store, launcher, workspaces));
    EXPECT_EQ(reveal_chat_attachment("sh", shell, *store, launcher, workspaces).error(), "出于安全原因，不能打开该附件类型。");
    EXPECT_EQ(launcher.calls, (std::vector<std::string>{"open " + (desktop / "d.docx").string(),
                                                        "reveal " + (workspaces / "s.pdf").string()}));
}

TEST_F(LibraryTest, WithoutADesktopFolderTheWorkspacesStillOpen) {
    const auto report = put(workspaces / "t" / "report.pdf");
    const auto elsewhere = put(base / "outside" / "x.pdf");
    add({.id = "w", .local = report.string()});
    add({.id = "o", .local = elsewhere.string()});
    stdfs::remove_all(desktop);
    EXPECT_EQ(gate("w"), "ok " + report.string());
    // A desktop that does not exist holds nothing.
    EXPECT_EQ(gate("o"), "该文件不在Nuvra管理的目录中，已拒绝访问。");
    RecordingLauncher launcher;
    EXPECT_TRUE(open_chat_attachment("w", shell, *store, launcher, workspaces));
    EXPECT_TRUE(reveal_chat_attachment("w", shell, *store, launcher, workspaces));
    EXPECT_TRUE(reveal_file_library_item("attachment:w", shell, *store, paths, launcher));
    EXPECT_EQ(launcher.calls.size(), 3u);

    // Nor is a desktop that cannot be named at all asked for a file in the workspaces.
    shell.desktop.reset();
    EXPECT_EQ(gate("w"), "ok " + report.string());
    EXPECT_EQ(gate("o"), "unknown path");
}

TEST(LibraryKind, ByTheLastExtensionWithTheFallback) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Report.PDF", "other", "document"}, {"photo.JPEG", "other", "image"}, {"notes.markdown", "other", "other"},
        {"clip.bin", "video", "video"},      {"voice.m4a", "audio", "other"},  {".pdf", "image", "image"},
        {"t.TSV", "", "sheet"},              {"x.rtf", "", "document"},        {"m.mkv", "file", "video"},
        {"noext", "document", "document"},   {"a.b/c", "Sheet", "other"},
    };
    for (const auto& [path, fallback, kind] : cases) EXPECT_EQ(library_kind(path, fallback), kind) << path;
}

TEST_F(LibraryTest, ListingOrderAndIdentity) {
    put(workspaces / "t" / "a.txt", "aa", 1000);
    put(workspaces / "t" / "B.txt", "b", 1000);
    put(workspaces / "u" / "ab", "", 1000);
    put(workspaces / "u" / "abc", "", 1000);
    put(workspaces / "old.md", "", -5000);
    put(workspaces / "clip.mp4.part");
    put(workspaces / "clip.mp4.PART", "", 500);
    put(workspaces / "Report.txt", "1", 800);
    put(workspaces / "report.txt", "22", 800);
    stdfs::create_directory_symlink(workspaces, workspaces / "t" / "loop");  // a cycle
    const auto attached = put(workspaces / "t" / "photo.png", "png", 10);
    const auto target = put(base / "outside" / "linked.csv", "0123456789");
    stdfs::create_symlink(target, workspaces / "linked.csv");
    const timespec link_times[2] = {{300, 0}, {300, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (workspaces / "linked.csv").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
    add({.id = "att", .kind = "image", .name = "Photo", .local = attached.string(), .created = 2'000'000});
    add({.id = "dup", .kind = "image", .name = "Older", .local = (workspaces / "u" / ".." / "t" / "photo.png").string(),
         .created = 1'000'000});

    auto items = get_local_file_library(*store, paths, places, std::nullopt);
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> names;
    for (const auto& item : *items) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Photo", "B.txt", "a.txt", "ab", "abc", "Report.txt", "report.txt",
                                               "clip.mp4.PART", "linked.csv", "old.md"}));
    const auto& photo = items->front();
    EXPECT_EQ(photo.id, "attachment:att");
    EXPECT_EQ(photo.kind, "image");
    EXPECT_EQ(photo.mime_type, "m/t");
    EXPECT_EQ(photo.size_bytes, 3u);
    const auto& a = (*items)[2];
    EXPECT_EQ(a.id, "workspace:" + (workspaces / "t" / "a.txt").string());
    EXPECT_EQ(a.resource_id, (workspaces / "t" / "a.txt").string());
    EXPECT_EQ(a.kind, "document");
    EXPECT_EQ(a.created_at_ms, 1'000'000);
    EXPECT_EQ(a.size_bytes, 2u);
    EXPECT_EQ((*items)[7].kind, "other");
    const auto& link = (*items)[8];
    EXPECT_LT(link.size_bytes, 10u + 100);  // the link's own size, not its target's
    EXPECT_EQ(link.size_bytes, static_cast<std::uint64_t>(target.string().size()));
    EXPECT_EQ(items->back().created_at_ms, 0);
}

TEST_F(LibraryTest, AttachmentFilesAreListedOnlyWhereTheGateWouldReadThem) {
    const auto secret = put(base / "outside" / "secret.txt", "secret");
    stdfs::create_directories(workspaces / "t");
    stdfs::create_symlink(secret, workspaces / "t" / "innocent.txt");
    const auto rooted = put(base / "shop" / "price.csv", "sku");
    ASSERT_TRUE(files->authorize_root(base / "shop"));
    add({.id = "outside", .name = "outside", .local = secret.string(), .created = 9});
    add({.id = "link", .name = "link", .local = (workspaces / "t" / "innocent.txt").string(), .created = 8});
    add({.id = "deep", .name = "deep", .local = put(desktop / "sub" / "d.docx").string(), .created = 7});
    add({.id = "rooted", .name = "rooted", .local = rooted.string(), .created = 6});
    add({.id = "cached", .name = "cached", .local = put(paths.cache_dir / "objects" / "c.bin", "cc").string(), .created = 5});
    add({.id = "desk", .name = "desk", .local = put(desktop / "d.pdf").string(), .created = 4});

    auto items = get_local_file_library(*store, paths, places, std::nullopt);
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> attachments;
    for (const auto& item : *items)
        if (item.id.starts_with("attachment:")) attachments.push_back(item.name + " " + std::to_string(item.size_bytes));
    EXPECT_EQ(attachments, (std::vector<std::string>{"rooted 3", "cached 2", "desk 1"}));
    // Rows of files outside are kept, as rows of a disk that is not there are.
    EXPECT_EQ(attachment_ids(), (std::vector<std::string>{"cached", "deep", "desk", "link", "outside", "rooted"}));
}

TEST_F(LibraryTest, TheWalkFollowsNoLinkThatLeavesTheWorkspaces) {
    put(workspaces / "t" / "mine.txt");
    put(base / "outside" / "deep" / "secret.txt");
    stdfs::create_directory_symlink(base / "outside", workspaces / "out");
    stdfs::create_directory_symlink(base / "outside" / "deep", workspaces / "t" / "deep");
    stdfs::create_directory_symlink(workspaces / "t", workspaces / "in");  // inside: walked, listed once
    EXPECT_EQ(listed(), std::vector<std::string>{"mine.txt"});
}

TEST_F(LibraryTest, LimitsAndStaleRows) {
    for (int i = 0; i < 2100; ++i) put(workspaces / fmt::format("d{}", i % 7) / fmt::format("f{}.txt", i));
    EXPECT_EQ(listed().size(), 500u);
    EXPECT_EQ(listed(0).size(), 1u);
    EXPECT_EQ(listed(5000).size(), 2000u);

    stdfs::create_directories(paths.root / "cache");
    add({.id = "nopath"});
    add({.id = "gone", .local = (paths.root / "cache" / "gone.pdf").string()});
    add({.id = "gone-asset", .local = (paths.root / "cache" / "gone2.pdf").string(), .asset = "a1"});
    add({.id = "gone-url", .source = (workspaces / "gone3.pdf").string(), .url = "https://x/y"});
    add({.id = "offline", .local = "/media/unmounted-disk/report.pdf"});
    add({.id = "folder", .local = (workspaces / "d1").string()});
    for (int i = 0; i < 10; ++i) add({.id = fmt::format("z{}", i), .local = put(workspaces / "att" / fmt::format("a{}.md", i)).string(), .created = 5'000'000'000'000});
    // Ten attachment rows fill a limit of ten: no workspace file gets in.
    const auto ten = listed(10);
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_TRUE(std::ranges::all_of(ten, [](const std::string& name) { return name == "n"; }));
    listed(2000);
    // Rows without a file and without a remote copy are forgotten only when they are certainly gone.
    const auto kept = attachment_ids();
    EXPECT_EQ(std::ranges::count(kept, "nopath"), 0);
    EXPECT_EQ(std::ranges::count(kept, "gone"), 0);
    for (const char* id : {"gone-asset", "gone-url", "offline", "folder"}) EXPECT_EQ(std::ranges::count(kept, id), 1) << id;
}

TEST_F(LibraryTest, MissingWorkspacesListsAttachmentsOnly) {
    add({.id = "d", .local = put(desktop / "d.docx").string()});
    stdfs::remove_all(workspaces);
    EXPECT_EQ(listed(), std::vector<std::string>{"n"});
}

TEST_F(LibraryTest, DesktopCandidates) {
    put(desktop / "report.PDF");
    put(desktop / "Photo.jpeg", "jpeg");
    put(desktop / "notes.md");
    put(desktop / "setup.dmg");
    put(desktop / ".pdf");
    stdfs::create_directories(desktop / "Scans.pdf");
    put(desktop / "inner" / "deep.pdf");
    stdfs::create_symlink(put(base / "outside" / "linked.pdf"), desktop / "link.pdf");
    auto candidates = get_desktop_file_candidates(shell);
    ASSERT_TRUE(candidates) << candidates.error();
    EXPECT_EQ(json_record::dump(json_record::write(*candidates)),
              fmt::format(R"([{{"name":"Photo.jpeg","path":"{0}/Photo.jpeg","kind":"image","mimeType":"","sizeBytes":4}},)"
                          R"({{"name":"notes.md","path":"{0}/notes.md","kind":"document","mimeType":"","sizeBytes":1}},)"
                          R"({{"name":"report.PDF","path":"{0}/report.PDF","kind":"document","mimeType":"","sizeBytes":1}}])",
                          desktop.string()));

    for (int i = 0; i < 600; ++i) put(desktop / fmt::format("m{:03}.csv", i));
    candidates = get_desktop_file_candidates(shell);
    ASSERT_TRUE(candidates);
    EXPECT_EQ(candidates->size(), 500u);
    EXPECT_TRUE(std::ranges::is_sorted(*candidates, {}, &DesktopFileCandidate::name));

    shell.desktop.reset();
    EXPECT_EQ(get_desktop_file_candidates(shell).error(), "unknown path");
}

TEST_F(LibraryTest, RevealAndDataDirectory) {
    RecordingLauncher launcher;
    const auto file = put(workspaces / "t" / "a.pdf");
    add({.id = "att", .local = file.string()});
    const std::pair<std::string, std::string> cases[] = {
        {"attachment:att", "ok"},
        {"workspace:" + file.string(), "ok"},
        {"workspace:" + (workspaces / "t" / "gone.pdf").string(), "本地文件已移动或删除。"},
        {"workspace:" + (workspaces / "nofolder" / "gone.pdf").string(), "No such file or directory (os error 2)"},
        {"workspace:" + put(base / "outside" / "o.docx").string(), "file is outside the managed library directories"},
        // The system would read this path only up to the NUL, and so show a.pdf.
        {"workspace:" + file.string() + std::string("\0.txt", 5), "file is outside the managed library directories"},
        {"cloud:a1", "该文件库项目没有可定位的本地文件。"},
        {"desktop:" + put(desktop / "p.pdf").string(), "该文件库项目没有可定位的本地文件。"},
        {"Workspace:" + file.string(), "该文件库项目没有可定位的本地文件。"},
    };
    for (const auto& [id, expected] : cases) {
        auto revealed = reveal_file_library_item(id, shell, *store, paths, launcher);
        EXPECT_EQ(revealed ? "ok" : revealed.error(), expected) << id;
    }
    EXPECT_EQ(launcher.calls, (std::vector<std::string>{"reveal " + file.string(), "reveal " + file.string()}));

    stdfs::remove_all(paths.root);
    ASSERT_TRUE(open_local_data_directory(paths, launcher));
    EXPECT_TRUE(stdfs::is_directory(paths.root));
    EXPECT_EQ(launcher.calls.back(), "open " + paths.root.string());
}

class LibraryDeleteTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        auto created = CloudClient::create(credentials, CloudEndpoint{server.origin(), test::FakeHttpsServer::ca_file()});
        ASSERT_TRUE(created);
        cloud = *created;
        ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, "tok-1"));
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, "legal", "library.delete", "local-user", true));
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, "finance", "library.delete", "local-user", false));
        for (const char* id : {"a1", "a2", "a3"})
            server.set_default("DELETE", fmt::format("/api/cloud/assets/{}", id), test::FakeReply::json(200, {{"deleted", true}}));
        server.set_default("DELETE", "/api/cloud/assets/bad", test::FakeReply::json(404, {{"message", "资产不存在"}}));
    }

    LibraryDeleteResult remove(const std::vector<std::string>& ids, std::string_view expert = "legal") {
        auto result = delete_file_library_items(expert, ids, shell, *store, paths, *cloud, trash);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(LibraryDeleteResult{});
    }

    std::vector<std::string> deleted_assets() const {
        std::vector<std::string> ids;
        for (const auto& request : server.requests())
            if (request.method == "DELETE") ids.push_back(request.path.substr(request.path.rfind('/') + 1));
        return ids;
    }

    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    test::FakeHttpsServer server;
    std::shared_ptr<CloudClient> cloud;
    FolderTrash trash{dir.path() / "trash"};
};

TEST_F(LibraryDeleteTest, GrantIsCheckedFirst) {
    const auto file = put(workspaces / "a.txt");
    for (const char* expert : {"finance", "nobody"}) {
        auto refused = delete_file_library_items(expert, {"workspace:" + file.string()}, shell, *store, paths, *cloud, trash);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "删除文件工具已关闭，请在工具菜单中启用后重试。");
    }
    EXPECT_TRUE(stdfs::exists(file));
    EXPECT_EQ(remove({}), LibraryDeleteResult{});
}

TEST_F(LibraryDeleteTest, OutcomeOfEachKindOfItem) {
    const auto managed = put(workspaces / "t" / "deck.pptx", "deck");
    const auto twin = put(desktop / "deck.pptx", "deck");
    const auto other = put(workspaces / "t" / "memo.txt", "mine");
    const auto not_twin = put(desktop / "memo.txt", "not the same");
    const auto word = put(desktop / "w.docx");
    const auto pdf = put(desktop / "p.pdf");
    const auto deep_word = put(desktop / "sub" / "deep.docx");
    const auto user_file = put(base / "outside" / "mine.docx");
    const auto cloud_file = put(workspaces / "c" / "asset.png");
    const auto upper = put(workspaces / "Report.txt", "U"), lower = put(workspaces / "report.txt", "l");
    stdfs::create_directories(workspaces / "folder");
    add({.id = "cloud-row", .local = cloud_file.string(), .asset = "a1"});
    add({.id = "gone-row", .local = (workspaces / "t" / "gone.txt").string(), .asset = "a2"});
    add({.id = "folder-row", .local = (workspaces / "folder").string(), .asset = "a3"});
    add({.id = "user-row", .source = user_file.string()});

    const std::vector<std::string> ids = {
        "bogus",
        "Workspace:" + other.string(),
        "cloud:",
        "cloud:a1",
        "cloud:a1",
        "workspace:" + managed.string(),
        "workspace:" + other.string(),
        "workspace:" + word.string(),
        "workspace:" + pdf.string(),
        "desktop:" + pdf.string(),
        "desktop:" + deep_word.string(),
        "workspace:" + user_file.string(),
        "attachment:user-row",
        "attachment:none",
        "workspace:" + (workspaces / "t" / "gone.txt").string(),
        "workspace:" + (workspaces / "folder").string(),
        "workspace:" + upper.string(),
        "workspace:" + lower.string(),
        "cloud:bad",
    };
    const LibraryDeleteResult result = remove(ids);
    EXPECT_EQ(result.deleted_ids,
              (std::vector<std::string>{ids[3], ids[4], ids[5], ids[6], ids[7], ids[9], ids[14], ids[16], ids[17]}));
    EXPECT_EQ(result.errors, (std::vector<std::string>{
                                 "bogus: invalid file library item id",
                                 ids[1] + ": invalid file library item id",
                                 "cloud:: invalid cloud request: invalid cloud asset id",
                                 ids[8] + ": file is outside the managed library directories",
                                 ids[10] + ": file is outside the managed library directories",
                                 ids[11] + ": file is outside the managed library directories",
                                 "attachment:user-row: file is outside the managed library directories",
                                 "attachment:none: attachment not found: none",
                                 ids[15] + ": library target is not a file",
                                 "cloud:bad: Nuvra Cloud API returned HTTP 404: 资产不存在",
                             }));
    EXPECT_EQ(deleted_assets(), (std::vector<std::string>{"a1", "a2", "a3", "bad"}));
    for (const auto& gone : {managed, twin, other, word, cloud_file, upper, lower}) EXPECT_FALSE(stdfs::exists(gone)) << gone;
    for (const auto& kept : {not_twin, deep_word, user_file}) EXPECT_TRUE(stdfs::exists(kept)) << kept;
    EXPECT_EQ(trash.trashed, std::vector<stdfs::path>{pdf});  // the "desktop:" file, to the Trash
    EXPECT_EQ(attachment_ids(), (std::vector<std::string>{"folder-row", "user-row"}));
}

TEST_F(LibraryDeleteTest, TrashRefusalFailsTheDesktopItemAndKeepsTheFile) {
    const auto pdf = put(desktop / "p.pdf");
    trash.refuse = true;
    const LibraryDeleteResult result = remove({"desktop:" + pdf.string()});
    EXPECT_EQ(result.errors, std::vector<std::string>{"desktop:" + pdf.string() + ": trash is full"});
    EXPECT_TRUE(stdfs::exists(pdf));
}

}  // namespace
}  // namespace nuvra
