// The document cache: the order in which ensure_document finds a document, downloads against a loopback
// source (statuses, redirects, the size limit announced and streamed), commits, staging names, stored
// previews and their names.

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "document_fixture.hpp"
#include "library/file_cache.hpp"
#include "support/descriptor_limit.hpp"
#include "support/fake_https_server.hpp"
#include "support/opened_attachment.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace fc = file_cache;
namespace stdfs = std::filesystem;
using test::FakeHttpsServer;
using test::FakeReply;

constexpr std::uint64_t kSmallLimit = 16;

class DocumentCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // The loopback sources stand for public hosts here; the address rule has tests of its own.
        auto created = FileCacheService::create(
            dir.path() / "cache", dir.path() / "temp",
            {.max_bytes = kSmallLimit,
             .extra_ca_file = FakeHttpsServer::ca_file(),
             .addresses = {.allowed = [](const http::IpAddress&) { return true; }}});
        ASSERT_TRUE(created) << created.error().debug();
        cache = std::move(*created);
    }

    stdfs::path file(const std::string& name, std::string_view bytes) {
        const auto path = dir.path() / name;
        test::write_bytes(path, bytes);
        return path;
    }

    static AttachmentRecord document(std::string name = "notes.txt") {
        AttachmentRecord a;
        a.id = "a1";
        a.kind = "file";
        a.name = std::move(name);
        return a;
    }

    // Regular files below the objects directory.
    std::size_t object_count() const {
        std::size_t count = 0;
        for (const auto& entry : stdfs::recursive_directory_iterator(cache.objects_dir()))
            if (entry.is_regular_file()) ++count;
        return count;
    }
    bool temp_is_empty() const { return stdfs::is_empty(cache.temp_dir()); }

    static std::string error_of(const FileCacheResult<CachedDocument>& result) {
        return result ? "no error" : result.error().display();
    }

    // ensure_document's record, the row's files opened as the attachment gate opens them.
    FileCacheResult<CachedDocument> ensure(const AttachmentRecord& row) const {
        auto document = cache.ensure_document(test::opened(row));
        if (!document) return std::unexpected(document.error());
        return document->record;
    }

    test::TempDir dir;
    FileCacheService cache;
};

TEST_F(DocumentCache, CreatesItsDirectories) {
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "cache" / "objects"));
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "cache" / "previews"));
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "temp"));
    EXPECT_EQ(cache.object_path("ab" + std::string(62, '0')), dir.path() / "cache/objects/ab" / ("ab" + std::string(62, '0')));
}

TEST_F(DocumentCache, LocalFilesAreUsedWhereTheyLie) {
    const std::string content = "a local document that is larger than the small cache limit";
    const auto local = file("local.txt", content);
    const std::string digest = crypto::sha256_hex(content);
    const std::string stored = std::string(64, 'A');
    struct Case {
        std::optional<std::string> stored_sha;
        std::string expected_sha;
    };
    for (const Case& c : {Case{std::nullopt, digest}, Case{stored, stored},
                          // A stored hash of another form never names a file: the computed one is used.
                          Case{"../../x", digest}, Case{std::string(63, 'a'), digest}}) {
        AttachmentRecord a = document();
        a.local_path = local.string();
        a.sha256 = c.stored_sha;
        a.source_url = "http://127.0.0.1:1/never";
        auto found = ensure(a);
        ASSERT_TRUE(found) << found.error().debug();
        EXPECT_EQ(*found, (CachedDocument{local.string(), c.expected_sha, content.size()}));
    }
    EXPECT_EQ(object_count(), 0u);
}

TEST_F(DocumentCache, OnlyDocumentsAreCached) {
    AttachmentRecord image = document("photo.png");
    image.kind = "image";
    image.source_url = "http://127.0.0.1:1/never";
    EXPECT_EQ(error_of(ensure(image)), "attachment is not a document");
    EXPECT_EQ(error_of(ensure(document())), "document source is unavailable");
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentCache, CachedObjectsAreFoundByTheirStoredHashOnly) {
    FakeHttpsServer server(FakeHttpsServer::Scheme::Http);
    server.set_default("GET", "/doc", FakeReply::text(200, "downloaded"));
    const std::string cached = "cached";
    const std::string digest = crypto::sha256_hex(cached);
    stdfs::create_directories(cache.object_path(digest).parent_path());
    test::write_bytes(cache.object_path(digest), cached);

    AttachmentRecord a = document();
    a.source_url = server.url("/doc");
    a.sha256 = digest;
    auto found = ensure(a);
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_EQ(*found, (CachedDocument{cache.object_path(digest).string(), digest, cached.size()}));
    EXPECT_EQ(server.request_count(), 0u);

    // 63 characters, or a letter outside the hexadecimal digits, is no hash: the source is fetched.
    for (const std::string& bad : {digest.substr(0, 63), digest.substr(0, 63) + "g"}) {
        a.sha256 = bad;
        auto fetched = ensure(a);
        ASSERT_TRUE(fetched) << fetched.error().debug();
        EXPECT_EQ(fetched->sha256, crypto::sha256_hex("downloaded"));
    }
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DocumentCache, SourceFilesAreCopiedIntoTheObjectStore) {
    AttachmentRecord a = document();
    a.source_path = file("source.txt", "source bytes").string();
    auto copied = ensure(a);
    ASSERT_TRUE(copied) << copied.error().debug();
    const std::string digest = crypto::sha256_hex("source bytes");
    EXPECT_EQ(*copied, (CachedDocument{cache.object_path(digest).string(), digest, 12}));
    EXPECT_EQ(object_count(), 1u);
    EXPECT_TRUE(temp_is_empty());

    a.source_path = file("big.txt", std::string(kSmallLimit + 1, 'x')).string();
    EXPECT_EQ(error_of(ensure(a)), "document exceeds the 1GB cache limit");
}

// The legal reading's 32 MiB limit is checked on a file on disk before that file is hashed or copied into
// the cache: with no descriptor to spare, either would fail, and nothing lands in the cache.
TEST_F(DocumentCache, TheLegalLimitComesBeforeAFileOnDiskIsReadOrCopied) {
    auto created = FileCacheService::create(dir.path() / "legal-cache", dir.path() / "legal-temp");
    ASSERT_TRUE(created) << created.error().debug();
    const FileCacheService& legal = *created;
    const stdfs::path big = file("big.txt", "");
    stdfs::resize_file(big, fc::kMaxLegalDocumentBytes + 1);  // sparse
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "localPath" : "sourcePath");
        AttachmentRecord attachment = document();
        (local ? attachment.local_path : attachment.source_path) = big.string();
        const OpenedAttachment opened = test::opened(attachment);
        FileCacheResult<DocumentPreview> preview;
        {
            const test::NoFreeDescriptors none;
            preview = legal.read_legal_document(opened);
        }
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error().display(), "document preview failed: 法律资料超过 32MB，请拆分后读取");
    }
    EXPECT_TRUE(stdfs::is_empty(legal.objects_dir()));
    EXPECT_TRUE(stdfs::is_empty(legal.temp_dir()));
}

TEST_F(DocumentCache, OnlyHttpUrlsAreFetched) {
    for (const std::string url : {"ftp://example.com/a.txt", "HTTP://example.com/a.txt", "file:///etc/passwd", "/tmp/a"}) {
        AttachmentRecord a = document();
        a.source_url = url;
        EXPECT_EQ(error_of(ensure(a)), "invalid document source: only HTTP(S) URLs are accepted") << url;
    }
}

TEST_F(DocumentCache, DownloadStatuses) {
    FakeHttpsServer server;
    struct Case {
        FakeReply reply;
        std::string error;  // empty: cached
    };
    const std::vector<Case> cases{
        {FakeReply::text(200, "content"), ""},
        {FakeReply::text(401, "no"), "document source URL has expired"},
        {FakeReply::text(403, "no"), "document source URL has expired"},
        {FakeReply::text(404, "no"), "document source URL has expired"},
        {FakeReply::text(410, "no"), "document source URL has expired"},
        {FakeReply::text(500, "boom"), "document download failed: HTTP status 500"},
        // An empty answer, or a redirect that leads nowhere, is no document.
        {FakeReply::text(204, ""), "document download failed: HTTP status 204"},
        {FakeReply{.status = 302}, "document download failed: HTTP status 302"},
    };
    for (const Case& c : cases) {
        server.enqueue("GET", "/doc", c.reply);
        AttachmentRecord a = document();
        a.source_url = server.url("/doc");
        auto fetched = ensure(a);
        if (c.error.empty()) {
            ASSERT_TRUE(fetched) << fetched.error().debug();
            EXPECT_EQ(fetched->sha256, crypto::sha256_hex("content"));
            EXPECT_EQ(fs::read_file(fetched->path).value_or(""), "content");
        } else {
            EXPECT_EQ(error_of(fetched), c.error) << c.reply.status;
        }
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("user-agent").value_or(""), "NuvraAI-Local-Assistant/0.1");
    EXPECT_FALSE(requests[0].header("authorization").has_value());
}

TEST_F(DocumentCache, RedirectsAreFollowedToTheDocument) {
    FakeHttpsServer first(FakeHttpsServer::Scheme::Http);
    FakeHttpsServer second(FakeHttpsServer::Scheme::Http);
    second.set_default("GET", "/file", FakeReply::text(200, "moved"));
    first.set_default("GET", "/old", FakeReply::redirect(302, second.url("/file")));
    AttachmentRecord a = document();
    a.source_url = first.url("/old");
    auto fetched = ensure(a);
    ASSERT_TRUE(fetched) << fetched.error().debug();
    EXPECT_EQ(fetched->sha256, crypto::sha256_hex("moved"));
}

TEST_F(DocumentCache, TheSizeLimitHoldsForAnnouncedAndStreamedBodies) {
    FakeHttpsServer server(FakeHttpsServer::Scheme::Http);
    const std::string exact(kSmallLimit, 'e');
    const std::string over(kSmallLimit + 1, 'o');
    struct Case {
        FakeReply reply;
        bool fits;
    };
    const std::vector<Case> cases{
        {FakeReply::text(200, exact), true},
        {FakeReply::text(200, over), false},
        {FakeReply::stream({exact.substr(0, 10), exact.substr(10)}, std::chrono::milliseconds(0), "text/plain"), true},
        {FakeReply::stream({over.substr(0, 10), over.substr(10)}, std::chrono::milliseconds(0), "text/plain"), false},
    };
    for (const Case& c : cases) {
        server.enqueue("GET", "/doc", c.reply);
        AttachmentRecord a = document();
        a.source_url = server.url("/doc");
        auto fetched = ensure(a);
        if (c.fits) {
            ASSERT_TRUE(fetched) << fetched.error().debug();
            EXPECT_EQ(fetched->size_bytes, kSmallLimit);
        } else {
            EXPECT_EQ(error_of(fetched), "document exceeds the 1GB cache limit");
        }
        EXPECT_TRUE(temp_is_empty());  // a refused body leaves no staging file behind
    }
    EXPECT_EQ(object_count(), 1u);
}

TEST_F(DocumentCache, CommitKeepsWhatAnotherJobCommittedFirst) {
    const auto target = file("object", "same");
    const auto staged = file("staged.part", "same");
    ASSERT_TRUE(fc::commit_file(staged, target));
    EXPECT_FALSE(stdfs::exists(staged));
    EXPECT_EQ(fs::read_file(target).value_or(""), "same");

    const auto fresh = dir.path() / "fresh";
    const auto second = file("second.part", "new");
    ASSERT_TRUE(fc::commit_file(second, fresh));
    EXPECT_EQ(fs::read_file(fresh).value_or(""), "new");

    auto failed = fc::commit_file(dir.path() / "missing.part", dir.path() / "nowhere" / "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), FileCacheError::Kind::Io);
}

TEST_F(DocumentCache, StagingNamesCarryTheProcessAndTheNextSequenceNumber) {
    const std::uint64_t next = fc::TEMP_SEQUENCE.load();
    EXPECT_EQ(fc::staging_path(cache.temp_dir(), "document"),
              cache.temp_dir() / fmt::format("document-{}-{}.part", ::getpid(), next));
    EXPECT_EQ(fc::staging_path(cache.temp_dir(), "preview"),
              cache.temp_dir() / fmt::format("preview-{}-{}.part", ::getpid(), next + 1));
}

TEST_F(DocumentCache, PreviewsAreStoredOncePerDocumentHash) {
    AttachmentRecord first = document("第一.txt");
    first.source_path = file("one.txt", "same text").string();
    auto doc = cache.ensure_document(test::opened(first));
    ASSERT_TRUE(doc) << doc.error().debug();
    auto preview = cache.create_preview(test::opened(first), *doc);
    ASSERT_TRUE(preview) << preview.error().debug();
    const std::string json = R"({"kind":"text","title":"第一.txt","text":"same text","rows":[],"truncated":false})";
    EXPECT_EQ(preview->path, cache.previews_dir() / (doc->record.sha256 + ".json"));
    EXPECT_EQ(fs::read_file(preview->path).value_or(""), json);
    EXPECT_EQ(preview->sha256, crypto::sha256_hex(json));
    EXPECT_EQ(preview->size_bytes, json.size());

    // The same content from another attachment: one object, one preview file.
    AttachmentRecord second = document("第二.md");
    second.id = "a2";
    second.source_path = file("two.md", "same text").string();
    auto doc2 = cache.ensure_document(test::opened(second));
    ASSERT_TRUE(doc2);
    auto preview2 = cache.create_preview(test::opened(second), *doc2);
    ASSERT_TRUE(preview2) << preview2.error().debug();
    EXPECT_EQ(preview2->path, preview->path);
    EXPECT_EQ(preview2->preview.title, "第二.md");
    EXPECT_EQ(fs::read_file(preview->path).value_or(""), json);
    EXPECT_EQ(object_count(), 1u);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(cache.previews_dir()), stdfs::directory_iterator()), 1);
    EXPECT_TRUE(temp_is_empty());

    AttachmentRecord unsupported = document("slides.key");
    unsupported.local_path = file("slides.key", "k").string();
    auto local = cache.ensure_document(test::opened(unsupported));
    ASSERT_TRUE(local);
    EXPECT_FALSE(FileCacheService::supports_preview(unsupported));
    EXPECT_EQ(cache.create_preview(test::opened(unsupported), *local).error().display(), "preview is unsupported for key");
}

TEST_F(DocumentCache, StoredPreviewsAreAnsweredAsTheyAre) {
    AttachmentRecord a = document("a.pdf");  // no PDF routine runs: the stored preview answers
    a.local_path = file("a.pdf", "not really a pdf").string();
    auto doc = cache.ensure_document(test::opened(a));
    ASSERT_TRUE(doc);

    const std::string stored = R"({"truncated":true,"rows":[["x"]],"text":"t","title":"old","kind":"spreadsheet","extra":1})";
    a.preview_path = file("stored.json", stored).string();
    auto answered = cache.create_preview(test::opened(a), *doc);
    ASSERT_TRUE(answered) << answered.error().debug();
    EXPECT_EQ(answered->preview, (DocumentPreview{PreviewKind::Spreadsheet, "old", "t", {{"x"}}, true}));
    EXPECT_EQ(answered->path, stdfs::path(*a.preview_path));
    EXPECT_EQ(answered->sha256, crypto::sha256_hex(stored));

    for (const std::string broken : {R"({"kind":"text"})", R"({"kind":"movie","title":"","text":"","rows":[],"truncated":false})",
                                     R"({"kind":"text","kind":"text","title":"","text":"","rows":[],"truncated":false})"}) {
        file("stored.json", broken);
        auto failed = cache.create_preview(test::opened(a), *doc);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), FileCacheError::Kind::Parse) << broken;
        EXPECT_EQ(fs::read_file(*a.preview_path).value_or(""), broken);  // neither replaced nor removed
    }
    EXPECT_TRUE(stdfs::is_empty(cache.previews_dir()));
}

TEST_F(DocumentCache, PreviewsOfPageHashesStayInsideThePreviewDirectory) {
    AttachmentRecord a = document("a.txt");
    a.local_path = file("a.txt", "text").string();
    a.sha256 = "../../escaped";
    auto doc = cache.ensure_document(test::opened(a));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->record.sha256, crypto::sha256_hex("text"));
    auto preview = cache.create_preview(test::opened(a), *doc);
    ASSERT_TRUE(preview) << preview.error().debug();
    EXPECT_EQ(preview->path, cache.previews_dir() / (crypto::sha256_hex("text") + ".json"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "escaped.json"));
}

}  // namespace
}  // namespace nuvra
