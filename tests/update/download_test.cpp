// The claimed download against a loopback fake cloud: the lock, the shortcut for a verified package,
// the grant's checks, the token rules, the size ceiling, the package check and the progress record.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "offer_fixture.hpp"
#include "update/update_files.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::FakeReply;

constexpr std::string_view kClaim = "/api/cloud/updates/v2/releases/rel-2.1.0/download";
const std::string kPackage = "PK package bytes for the download tests";

class Download : public test::OfferFixture {
  protected:
    Download() { release = offer(test::client_release(), kPackage); }

    void grant(std::string path, Json extra = Json::object()) {
        Json body{{"releaseId", "rel-2.1.0"}, {"downloadPath", path}};
        body.update(extra);
        server.enqueue("POST", std::string(kClaim), FakeReply::json(200, body));
    }
    void serve(std::string path, std::string bytes) {
        server.enqueue("GET", std::move(path), FakeReply::text(200, std::move(bytes), "application/octet-stream"));
    }
    simple_updater::Result<std::string> download() {
        return simple_updater::download(config, server.origin(), "tok-1", updates, "rel-2.1.0", "2.0.0",
                                        test::FakeHttpsServer::ca_file());
    }
    DownloadProgress status() {
        auto read = simple_updater::download_status(config, server.origin(), updates, "rel-2.1.0", "2.0.0");
        EXPECT_TRUE(read);
        return read ? *read : DownloadProgress{};
    }

    UpdateV2Release release;
};

TEST_F(Download, ClaimsStreamsAndVerifies) {
    EXPECT_EQ(status(), (DownloadProgress{"idle", 0, kPackage.size(), std::nullopt}));
    ASSERT_TRUE(fs::write_file(staging() / "download.part", "left over from an earlier run, longer than the package"));
    const std::string path = "/api/cloud/updates/v2/downloads/tok_en-1";
    grant(path, {{"unknown", 1}});  // extra keys, no expiresAt
    serve(path, kPackage);

    auto done = download();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(stdfs::path(*done), staging() / "package.zip");
    EXPECT_EQ(*fs::read_file(staging() / "package.zip"), kPackage);
    EXPECT_FALSE(stdfs::exists(staging() / "download.part"));
    EXPECT_EQ(status(), (DownloadProgress{"ready", kPackage.size(), kPackage.size(), std::nullopt}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);  // check, claim, download
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-1");

    // A verified package on disk answers at once, without a request.
    ASSERT_TRUE(download());
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(Download, RefusesWhatTheSignedReleaseDoesNotDescribe) {
    const std::string prefix = "/api/cloud/updates/v2/downloads/";
    struct Case {
        std::string name;
        std::function<void()> script;
        std::string error;
    };
    const std::vector<Case> cases{
        {"another release", [&] { server.enqueue("POST", std::string(kClaim), FakeReply::json(200, {{"releaseId", "rel-9"}, {"downloadPath", prefix + "t"}})); },
         "下载领取响应不匹配。"},
        {"path outside the prefix", [&] { grant("/api/cloud/updates/v2/elsewhere/abcdef"); }, "下载领取响应不匹配。"},
        {"no token", [&] { grant(prefix); }, "下载令牌路径无效"},
        {"513-byte token", [&] { grant(prefix + std::string(513, 'a')); }, "下载令牌路径无效"},
        {"dot in token", [&] { grant(prefix + "a.b"); }, "下载令牌路径无效"},
        {"percent in token", [&] { grant(prefix + "a%41"); }, "下载令牌路径无效"},
        {"not a grant", [&] { server.enqueue("POST", std::string(kClaim), FakeReply::json(200, {{"releaseId", "rel-2.1.0"}})); },
         "更新响应格式不匹配。"},
        {"claim refused", [&] { server.enqueue("POST", std::string(kClaim), FakeReply::json(409, Json::object())); },
         "更新服务返回 HTTP 409；未切换版本或重复提交。"},
        {"download refused", [&] { grant(prefix + "t1"); server.enqueue("GET", prefix + "t1", FakeReply::text(404, "")); },
         "更新服务返回 HTTP 404；未切换版本或重复提交。"},
        {"one byte over the size", [&] { grant(prefix + "t2"); serve(prefix + "t2", kPackage + "X"); },
         "下载大小超过签名清单。"},
        {"short body", [&] { grant(prefix + "t3"); serve(prefix + "t3", kPackage.substr(1)); },
         "更新包大小或签名清单哈希不匹配。"},
        {"other bytes", [&] { grant(prefix + "t4"); serve(prefix + "t4", std::string(kPackage.size(), 'Z')); },
         "更新包大小或签名清单哈希不匹配。"},
        {"grant over 4 MiB",
         [&] {
             std::string body = Json{{"releaseId", "rel-2.1.0"}, {"downloadPath", prefix + "t5"}}.dump();
             body.append(simple_updater::kMaxGrantBody + 1 - body.size(), ' ');
             server.enqueue("POST", std::string(kClaim), FakeReply::text(200, body, "application/json"));
         },
         "更新响应过大。"},
    };
    for (const Case& row : cases) {
        row.script();
        auto done = download();
        ASSERT_FALSE(done) << row.name;
        EXPECT_EQ(done.error(), row.error) << row.name;
        EXPECT_EQ(status(), (DownloadProgress{"failed", 0, kPackage.size(), row.error})) << row.name;
        EXPECT_FALSE(stdfs::exists(staging() / "download.part")) << row.name;
        EXPECT_FALSE(stdfs::exists(staging() / "package.zip")) << row.name;
    }
}

TEST_F(Download, AcceptsTheLongestTokenAndAGrantOfExactly4MiB) {
    const std::string path = "/api/cloud/updates/v2/downloads/" + std::string(512, 'k');
    std::string body = Json{{"releaseId", "rel-2.1.0"}, {"downloadPath", path}}.dump();
    body.append(simple_updater::kMaxGrantBody - body.size(), ' ');
    server.enqueue("POST", std::string(kClaim), FakeReply::text(200, body, "application/json"));
    serve(path, kPackage);
    auto done = download();
    EXPECT_TRUE(done) << done.error();
}

TEST_F(Download, UpperCaseDigestMatches) {
    UpdateV2Release upper = test::client_release();
    upper.releaseId = "rel-upper";
    upper.size = kPackage.size();
    for (char& c : upper.sha256 = crypto::sha256_hex(kPackage)) c = static_cast<char>(std::toupper(c));
    ASSERT_TRUE(fs::write_file(dir.path() / "p.zip", kPackage));
    EXPECT_TRUE(simple_updater::check_package(dir.path() / "p.zip", upper));
}

TEST_F(Download, ALockHeldElsewhereIsRefusedAndLeavesTheStatus) {
    // flock locks belong to the open file description, so a second open of the file stands for another
    // process.
    const int other = ::open((staging() / "download.lock").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    auto done = download();
    ::close(other);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "同一版本正在下载，请查看进度，不必重复点击。");
    EXPECT_EQ(status().phase, "idle");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Download, AttemptDirectoriesAreNew) {
    auto first = simple_updater::attempt(staging());
    auto second = simple_updater::attempt(staging());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(first->filename().string().starts_with(fmt::format("attempt-{}-", ::getpid())));
    EXPECT_TRUE(stdfs::is_directory(*first));
}

}  // namespace
}  // namespace nuvra
