#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs.hpp"
#include "library/cache_manager.hpp"
#include "store/attachment_rows.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/store_fixture.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using cache_manager::kDefaultQuotaBytes;
constexpr std::uint64_t kGiB = 1'073'741'824;

class CacheManagerTest : public test::StoreTest {
  protected:
    void SetUp() override {
        test::StoreTest::SetUp();
        cache_dir = dir_.path() / "cache";
        config_dir = dir_.path() / "config";
        make();
    }

    void make() {
        auto created = CacheManager::create(cache_dir, config_dir, [this](const stdfs::path&) {
            return std::expected<std::uint64_t, std::error_code>(available);
        });
        ASSERT_TRUE(created) << created.error().display();
        manager.emplace(std::move(*created));
    }

    // A cache file of `size` bytes under the cache root, with its index row.
    stdfs::path add(const std::string& name, std::int64_t size, std::int64_t accessed, int pinned = 0, int leases = 0,
                    const std::string& category = "image") {
        const stdfs::path path = cache_dir / name;
        stdfs::create_directories(path.parent_path());
        EXPECT_TRUE(fs::write_file(path, std::string(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), 'x')));
        EXPECT_TRUE(exec("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                         "last_accessed_at_ms, pinned, lease_count) VALUES(?1, ?2, ?3, ?4, 0, ?5, ?6, ?7)",
                         name, category, path.string(), size, accessed, pinned, leases));
        return path;
    }

    std::int64_t now() const { return test::FakeClock::kDefaultNowMs; }

    stdfs::path cache_dir;
    stdfs::path config_dir;
    std::uint64_t available = 100 * kGiB;
    std::optional<CacheManager> manager;
};

TEST(CachePolicyFile, UnusableFilesGiveTheDefaultPolicyAsAWhole) {
    test::TempDir dir;
    const stdfs::path file = dir.path() / "cache-policy.json";
    const CachePolicy defaults{};
    const struct {
        const char* text;
        CachePolicy expected;
    } cases[] = {
        {R"({"quotaBytes": 5368709120, "maxAgeDays": 7})", {5368709120, 7}},
        {"[5368709120, 7]", {5368709120, 7}},
        {R"({"quotaBytes": 5368709120, "maxAgeDays": 7, "note": "x"})", {5368709120, 7}},
        {R"({"quotaBytes": 5368709120})", defaults},
        {R"({"quotaBytes": 5368709120, "maxAgeDays": 0})", defaults},
        {R"({"quotaBytes": 1073741824, "maxAgeDays": 7})", defaults},
        {R"({"quotaBytes": 5368709120, "maxAgeDays": 7, "maxAgeDays": 8})", defaults},
        {R"({"quotaBytes": -1, "maxAgeDays": 7})", defaults},
        {R"({"quotaBytes": 5368709120, "maxAgeDays": 7} x)", defaults},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::write_file(file, c.text));
        EXPECT_EQ(cache_manager::load_policy(file), c.expected) << c.text;
    }
    EXPECT_EQ(cache_manager::load_policy(dir.path() / "missing.json"), defaults);
}

TEST(CachePressure, DecidedByFreeSpaceFirstThenQuota) {
    using cache_manager::pressure;
    EXPECT_EQ(pressure(2147483648, 0, 10), "hard_limit");
    EXPECT_EQ(pressure(2147483649, 0, 10), "soft_limit");
    EXPECT_EQ(pressure(5368709120, 0, 10), "soft_limit");
    EXPECT_EQ(pressure(5368709121, 10, 10), "normal");
    EXPECT_EQ(pressure(5368709121, 11, 10), "soft_limit");
    EXPECT_EQ(pressure(0, 100, 10), "hard_limit");
}

TEST_F(CacheManagerTest, QuotaBoundsAndThePolicyFile) {
    const stdfs::path file = config_dir / "cache-policy.json";
    EXPECT_FALSE(stdfs::exists(file));
    for (std::uint64_t refused : {2147483647ull, 107374182401ull}) {
        auto set = manager->set_quota_bytes(refused);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().display(), "invalid cache policy: quota must be between 2 GB and 100 GB");
        EXPECT_FALSE(stdfs::exists(file));
        EXPECT_EQ(manager->policy().quota_bytes, kDefaultQuotaBytes);
    }
    ASSERT_TRUE(manager->set_quota_bytes(107374182400));
    auto set = manager->set_quota_bytes(2147483648);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->quota_bytes, 2147483648u);
    EXPECT_EQ(set->entry_count, 0u);
    EXPECT_EQ(*fs::read_file(file), "{\n  \"quotaBytes\": 2147483648,\n  \"maxAgeDays\": 30\n}");
    make();  // read back at the next start
    EXPECT_EQ(manager->policy(), (CachePolicy{2147483648, 30}));
}

TEST_F(CacheManagerTest, QuotaChangesAtOnceAllLandAndTheFileKeepsTheLastInForce) {
    const auto set_many = [this](std::uint64_t quota) {
        for (int i = 0; i < 50; ++i) {
            auto set = manager->set_quota_bytes(quota);
            ASSERT_TRUE(set) << set.error().display();
        }
    };
    std::thread other(set_many, 3 * kGiB);
    set_many(4 * kGiB);
    other.join();
    const CachePolicy in_force = manager->policy();
    EXPECT_EQ(cache_manager::load_policy(config_dir / "cache-policy.json"), in_force);
    EXPECT_TRUE(in_force.quota_bytes == 3 * kGiB || in_force.quota_bytes == 4 * kGiB);
}

TEST_F(CacheManagerTest, StatsSumSizesByCategory) {
    add("a", 10, now(), 0, 0, "thumbnail");
    add("b", 0, now(), 0, 0, "video_cover");
    add("c", 30, now());
    available = 5368709121;
    auto stats = manager->stats(*store);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(json_record::to_text(*stats),
              R"({"entryCount":3,"totalBytes":40,"quotaBytes":10737418240,"availableDiskBytes":5368709121,)"
              R"("pressure":"normal","categoryBytes":{"image":30,"thumbnail":10,"video_cover":0}})");
}

TEST_F(CacheManagerTest, AdmissionRefusesWhenTheDiskStaysNearlyFull) {
    available = 2147483647;
    auto admitted = manager->prepare_write(*store, 0);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().display(),
              "insufficient disk space: 2147483647 bytes available, 2147483648 bytes required");
    available = 0;
    EXPECT_EQ(manager->prepare_write(*store, 0).error().display(),
              "insufficient disk space: 0 bytes available, 2147483648 bytes required");
    available = 2147483648 + 100;
    EXPECT_TRUE(manager->prepare_write(*store, 100));
}

TEST_F(CacheManagerTest, AdmissionCleansTowardsTheQuota) {
    ASSERT_TRUE(manager->set_quota_bytes(2 * kGiB));
    // Sizes are only recorded: the quota check runs on the index, not on the files.
    const stdfs::path old_one = add("old", 0, now() - 10);
    ASSERT_TRUE(exec("UPDATE cache_entries SET size_bytes = ?1 WHERE path = ?2", static_cast<std::int64_t>(2 * kGiB),
                     old_one.string()));
    const stdfs::path fresh = add("fresh", 1, now());
    ASSERT_TRUE(manager->prepare_write(*store, 1));
    EXPECT_FALSE(stdfs::exists(old_one));  // least recently used goes first, and that was enough
    EXPECT_TRUE(stdfs::exists(fresh));
}

TEST_F(CacheManagerTest, CleanupSelectsByQuotaSpaceAgeAndFlag) {
    const std::int64_t day = 86'400'000;
    const stdfs::path aged = add("aged", 5, now() - 31 * day);
    const stdfs::path recent = add("recent", 5, now() - day);
    const stdfs::path pinned = add("pinned", 5, now() - 40 * day, 1);
    const stdfs::path leased = add("leased", 5, now() - 40 * day, 0, 1);

    auto by_age = manager->cleanup(*store, false);
    ASSERT_TRUE(by_age) << by_age.error().display();
    EXPECT_EQ(by_age->removed_entries, 1u);
    EXPECT_EQ(by_age->freed_bytes, 5u);
    EXPECT_FALSE(stdfs::exists(aged));
    EXPECT_TRUE(stdfs::exists(recent));

    available = 5 * kGiB - 1;  // under 5 GiB free: clean until it would be reached
    const stdfs::path second = add("second", 5, now());
    auto by_space = manager->cleanup(*store, false);
    ASSERT_TRUE(by_space);
    EXPECT_EQ(by_space->removed_entries, 1u);  // the first removal frees enough on paper
    EXPECT_FALSE(stdfs::exists(recent));
    EXPECT_TRUE(stdfs::exists(second));

    available = 100 * kGiB;
    auto preview = manager->cleanup_preview(*store);
    ASSERT_TRUE(preview);
    EXPECT_EQ(json_record::to_text(*preview), R"({"removableEntries":1,"reclaimableBytes":5,"protectedEntries":2})");
    auto all = manager->cleanup(*store, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->removed_entries, 1u);
    EXPECT_TRUE(stdfs::exists(pinned));
    EXPECT_TRUE(stdfs::exists(leased));
    EXPECT_EQ(all->stats.entry_count, 2u);
}

TEST_F(CacheManagerTest, CleanupCountsVanishedFilesAndRefusesPathsLeadingOut) {
    const stdfs::path gone = add("gone", 7, now());
    stdfs::remove(gone);
    test::TempDir outside;
    ASSERT_TRUE(fs::write_file(outside.path() / "keep", "precious"));
    stdfs::create_symlink(outside.path(), cache_dir / "link");
    const std::string escaping = (cache_dir / "link" / "keep").string();
    ASSERT_TRUE(exec("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                     "last_accessed_at_ms, pinned, lease_count) VALUES('e', 'image', ?1, 8, 0, 0, 0, 0)",
                     escaping));
    const std::string dotted = (cache_dir / ".." / "config").string();
    ASSERT_TRUE(exec("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                     "last_accessed_at_ms, pinned, lease_count) VALUES('d', 'image', ?1, 8, 0, 0, 0, 0)",
                     dotted));

    auto result = manager->cleanup(*store, true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->removed_entries, 1u);
    EXPECT_EQ(result->freed_bytes, 0u);
    EXPECT_EQ(result->failed_paths, (std::vector<std::string>{dotted, escaping}));  // ties by path
    EXPECT_EQ(*fs::read_file(outside.path() / "keep"), "precious");
    EXPECT_TRUE(stdfs::exists(config_dir));
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "2");
}

TEST_F(CacheManagerTest, CleanupTakesLinksInsideTheCacheAsBeforeAndNeverOneLeadingOut) {
    test::TempDir outside;
    ASSERT_TRUE(fs::write_file(outside.path() / "keep", "precious"));
    const stdfs::path target = add("objects/ab/target", 3, 0);
    const stdfs::path via_folder = add("objects/ab/by-folder", 4, 0);
    stdfs::create_directory_symlink(cache_dir / "objects" / "ab", cache_dir / "alias");
    stdfs::create_symlink(target, cache_dir / "objects" / "ab" / "inner-link");
    stdfs::create_symlink(outside.path() / "keep", cache_dir / "objects" / "ab" / "outer-link");
    stdfs::create_symlink(outside.path() / "missing", cache_dir / "objects" / "ab" / "dangling");
    const struct {
        std::string stored;
        bool removed;
    } cases[] = {
        {(cache_dir / "alias" / "by-folder").string(), true},          // a folder link inside the cache
        {(cache_dir / "objects/ab/inner-link").string(), true},       // its target inside goes
        {(cache_dir / "objects/ab/outer-link").string(), false},      // leads out: refused
        {(cache_dir / "objects/ab/dangling").string(), true},         // gone: only the link itself goes
        {(cache_dir / "objects/./ab/../ab/nothing").string(), true},  // gone, spelled oddly
        {cache_dir.string(), false},                                  // the cache itself is no entry
    };
    ASSERT_TRUE(exec("DELETE FROM cache_entries"));
    for (const auto& c : cases)
        ASSERT_TRUE(exec("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                         "last_accessed_at_ms, pinned, lease_count) VALUES(?1, 'image', ?1, 1, 0, 0, 0, 0)",
                         c.stored));
    auto result = manager->cleanup(*store, true);
    ASSERT_TRUE(result) << result.error().display();
    std::vector<std::string> refused;
    for (const auto& c : cases)
        if (!c.removed) refused.push_back(c.stored);
    std::ranges::sort(refused);
    EXPECT_EQ(result->failed_paths, refused);
    EXPECT_EQ(result->removed_entries, 4u);
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_FALSE(stdfs::exists(via_folder));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(cache_dir / "objects/ab/dangling")));
    EXPECT_EQ(*fs::read_file(outside.path() / "keep"), "precious");
    EXPECT_TRUE(stdfs::is_directory(cache_dir / "objects" / "ab"));
}

// A folder swapped for a link out of the cache and back, again and again, while the clean-up runs: the
// files outside that bear the same names are never touched.
TEST_F(CacheManagerTest, CleanupDeletesNothingOutsideWhileAFolderIsSwappedForALink) {
    constexpr int kEntries = 2000;
    test::TempDir outside;
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = "e" + std::to_string(i);
        add("objects/ab/" + name, 1, i);
        ASSERT_TRUE(fs::write_file(outside.path() / name, "precious"));
    }
    const stdfs::path folder = cache_dir / "objects" / "ab";
    const stdfs::path aside = cache_dir / "objects" / "ab.real";
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!done.load()) {
            if (::rename(folder.c_str(), aside.c_str()) != 0) continue;
            (void)::symlink(outside.path().c_str(), folder.c_str());
            (void)::unlink(folder.c_str());
            (void)::rename(aside.c_str(), folder.c_str());
            ++swaps;
        }
    });
    while (swaps.load() < 10) std::this_thread::yield();
    auto result = manager->cleanup(*store, true);
    done = true;
    swapper.join();
    ASSERT_TRUE(result) << result.error().display();
    for (int i = 0; i < kEntries; ++i)
        ASSERT_TRUE(stdfs::exists(outside.path() / ("e" + std::to_string(i)))) << i;
}

// Entries well past one batch of the clean-up, with files that cannot be removed at both edges of each
// batch: every other entry is removed and forgotten, and only the refused ones keep their rows. The last
// one is a link leading out from a folder the clean-up has by then listed.
TEST_F(CacheManagerTest, CleanupAcrossBatchesForgetsExactlyWhatItRemoved) {
    constexpr int kEntries = 3 * 8192 + 5;
    test::TempDir outside;
    stdfs::create_symlink(outside.path(), cache_dir / "link");
    ASSERT_TRUE(exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                     "INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                     "last_accessed_at_ms, pinned, lease_count) "
                     "SELECT printf('%064x', i), 'image', printf('%s/objects/%02x/gone-%d', ?2, i % 256, i), 1, 0, "
                     "i, 0, 0 FROM n",
                     kEntries, cache_dir.string()));
    std::vector<std::string> refused;
    std::vector<stdfs::path> present;
    for (const int i : {0, 8191, 8192, 16383, 16384}) {
        const std::string keep = "keep-" + std::to_string(i);
        ASSERT_TRUE(fs::write_file(outside.path() / keep, "precious"));
        refused.push_back((cache_dir / "link" / keep).string());
        ASSERT_TRUE(exec("UPDATE cache_entries SET path = ?1 WHERE last_accessed_at_ms = ?2", refused.back(), i));
    }
    const std::string last = fmt::format("keep-{}", kEntries - 1);
    ASSERT_TRUE(fs::write_file(outside.path() / last, "precious"));
    const stdfs::path leading_out = cache_dir / fmt::format("objects/{:02x}/gone-{}", (kEntries - 1) % 256, kEntries - 1);
    stdfs::create_directories(leading_out.parent_path());
    stdfs::create_symlink(outside.path() / last, leading_out);
    refused.push_back(leading_out.string());
    for (const int i : {1, 8190, 8193, kEntries - 2}) {
        present.push_back(cache_dir / fmt::format("objects/{:02x}/gone-{}", i % 256, i));
        stdfs::create_directories(present.back().parent_path());
        ASSERT_TRUE(fs::write_file(present.back(), "abcd"));
        ASSERT_TRUE(exec("UPDATE cache_entries SET size_bytes = 4 WHERE last_accessed_at_ms = ?1", i));
    }

    auto result = manager->cleanup(*store, true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->failed_paths, refused);  // in the order selected
    EXPECT_EQ(result->removed_entries, std::uint64_t{kEntries} - refused.size());
    EXPECT_EQ(result->freed_bytes, 4u * present.size());
    for (const stdfs::path& file : present) EXPECT_FALSE(stdfs::exists(file)) << file;
    EXPECT_EQ(value("SELECT group_concat(path, '|') FROM (SELECT path FROM cache_entries ORDER BY "
                    "last_accessed_at_ms)"),
              fmt::format("{}", fmt::join(refused, "|")));
    for (int i : {0, 8191, 8192, 16383, 16384, kEntries - 1})
        EXPECT_EQ(*fs::read_file(outside.path() / ("keep-" + std::to_string(i))), "precious");
    EXPECT_TRUE(stdfs::is_symlink(leading_out));
}

// A file written again and recorded after the clean-up listed it, while the clean-up that removed it waits
// for the store: the clean-up forgets nothing of it. The store's writer is held from the moment the
// clean-up has read the index (it asks for the free space next) until the file is back and recorded.
TEST_F(CacheManagerTest, CleanupKeepsAFileWrittenAgainAndRecordedAfterItWasListed) {
    const stdfs::path file = add("objects/ab/again", 5, 0);
    ASSERT_TRUE(exec("INSERT INTO attachments(id, kind, name, mime_type, size_bytes, source_url, local_path, "
                     "cache_state, download_status, load_policy, created_at_ms) VALUES('att', 'image', 'a.png', "
                     "'image/png', 5, 'https://x/a.png', ?1, 'cached', 'complete', 'thumbnail', 1)",
                     file.string()));
    std::promise<void> writer_held;
    std::promise<void> written_again;
    std::thread holder;
    std::atomic<bool> first{true};
    auto created = CacheManager::create(cache_dir, config_dir, [&](const stdfs::path&) {
        if (first.exchange(false)) {
            holder = std::thread([&] {
                auto recorded = store->write([&](sqlite::Connection& c) -> StoreResult<void> {
                    writer_held.set_value();
                    written_again.get_future().wait();
                    // As a cache records a file it has written: the entry refreshed, the attachment named.
                    if (auto done = attachment_rows::upsert_cache_index_record(c, "objects/ab/again", "image",
                                                                                file.string(), 5, now() + 1);
                        !done)
                        return from_sqlite(done);
                    if (auto done = c.run("UPDATE attachments SET local_path = ?1, cache_state = 'cached', "
                                          "download_status = 'complete' WHERE id = 'att'",
                                          file.string());
                        !done)
                        return from_sqlite(done);
                    return {};
                });
                EXPECT_TRUE(recorded) << recorded.error().display();
            });
            writer_held.get_future().wait();
        }
        return std::expected<std::uint64_t, std::error_code>(available);
    });
    ASSERT_TRUE(created);
    CacheManagerResult<CacheCleanupResult> result = std::unexpected(CacheManagerError::policy_lock());
    std::thread cleaning([&] { result = created->cleanup(*store, true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stdfs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(stdfs::exists(file)) << "the clean-up never removed the file";
    ASSERT_TRUE(fs::write_file(file, "again"));
    written_again.set_value();
    cleaning.join();
    holder.join();

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->removed_entries, 1u);
    EXPECT_EQ(result->stats.entry_count, 1u);  // counted, and so cleaned next time
    EXPECT_EQ(rows("SELECT path, last_accessed_at_ms FROM cache_entries"),
              (test::Rows{{file.string(), std::to_string(now() + 1)}}));
    EXPECT_EQ(rows("SELECT local_path, cache_state, download_status FROM attachments"),
              (test::Rows{{file.string(), "cached", "complete"}}));
    EXPECT_TRUE(stdfs::exists(file));
}

// Attachments saved under any spelling of a cache file are forgotten when the clean-up removes it, and so
// are those of a file whose index path leads through a link inside the cache.
TEST_F(CacheManagerTest, CleanupForgetsAttachmentsSavedUnderAnySpellingOfARemovedFile) {
    const stdfs::path file = add("objects/ab/file", 5, 0);
    const stdfs::path aliased = add("objects/ab/aliased", 5, 0);
    stdfs::create_directory_symlink(cache_dir / "objects" / "ab", cache_dir / "alias");
    ASSERT_TRUE(exec("UPDATE cache_entries SET path = ?1 WHERE path = ?2", (cache_dir / "alias" / "aliased").string(),
                     aliased.string()));
    stdfs::create_directory_symlink(cache_dir, dir_.path() / "cache-link");
    const std::string objects = (cache_dir / "objects").string();
    const std::vector<std::string> spellings = {
        objects + "//ab/file",
        objects + "/./ab/file",
        objects + "/ab/file/",
        objects + "/ab/../ab/file",
        objects + "/zz/../ab/file",
        (dir_.path() / "cache-link" / "objects" / "ab" / "file").string(),
        aliased.string(),
        (cache_dir / "alias" / "aliased").string(),
        (dir_.path() / "cache-link" / "alias" / "aliased").string(),
    };
    ASSERT_TRUE(expert_rows::upsert_expert(*store, {"e1", "店长", "运营", "", "", "ready", "active"}));
    ASSERT_TRUE(conversation_store::create_conversation(*store, {"c1", "e1", "t", 0, 0, false}));
    MessageRecord message{"m1", "c1", "user", "text", "看看", "sent", std::nullopt, 1, {}};
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        AttachmentRecord a;
        a.id = "a" + std::to_string(i);
        a.kind = "image";
        a.name = "a.png";
        a.mime_type = "image/png";
        a.source_path = spellings[i];
        a.local_path = spellings[i];
        a.cache_state = "cached";
        a.download_status = "complete";
        a.load_policy = "full_on_demand";
        message.attachments.push_back(std::move(a));
    }
    ASSERT_TRUE(conversation_store::append_message(*store, message));
    EXPECT_EQ(value("SELECT count(*) FROM attachments WHERE cache_state = 'cached'"),
              std::to_string(spellings.size()));

    auto result = manager->cleanup(*store, true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->removed_entries, 2u);
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_FALSE(stdfs::exists(aliased));
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "0");
    EXPECT_EQ(rows("SELECT DISTINCT local_path, cache_state, download_status FROM attachments"),
              (test::Rows{{"NULL", "metadata_only", "remote_only"}}));
}

TEST_F(CacheManagerTest, TwoCleanupsAtOnceRemoveEachEntryOnce) {
    constexpr int kEntries = 200;
    for (int i = 0; i < kEntries; ++i) add("e" + std::to_string(i), 3, now());
    CacheManagerResult<CacheCleanupResult> other = std::unexpected(CacheManagerError::policy_lock());
    std::thread second([&] { other = manager->cleanup(*store, true); });
    auto first = manager->cleanup(*store, true);
    second.join();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(first->removed_entries + other->removed_entries, std::uint64_t{kEntries});
    EXPECT_EQ(first->freed_bytes + other->freed_bytes, std::uint64_t{3 * kEntries});
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "0");
}

TEST_F(CacheManagerTest, LocalStorageWalksWorkspacesWithoutFollowingLinks) {
    const stdfs::path workspaces = dir_.path() / "workspaces";
    auto missing = manager->local_storage_stats(*store, workspaces);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->workspace_bytes, 0u);
    EXPECT_EQ(missing->workspace_files, 0u);

    stdfs::create_directories(workspaces / "t1" / "output" / "deep");
    ASSERT_TRUE(fs::write_file(workspaces / "t1" / "a.txt", "12345"));
    ASSERT_TRUE(fs::write_file(workspaces / "t1" / "output" / "deep" / "b.bin", "123"));
    stdfs::create_symlink(workspaces / "t1" / "a.txt", workspaces / "link.txt");
    stdfs::create_directory_symlink(workspaces / "t1", workspaces / "loop");
    add("c", 10, now());
    auto stats = manager->local_storage_stats(*store, workspaces);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->workspace_bytes, 8u);
    EXPECT_EQ(stats->workspace_files, 2u);
    EXPECT_EQ(stats->total_bytes, 18u);
}

}  // namespace
}  // namespace nuvra
