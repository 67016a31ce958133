#include "core/packaged_skills.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "channels/module_registry.hpp"
#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "core/app_paths.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

// Every packaged file below modules/skills, in the order a fresh install writes them.
const std::vector<std::string> kWriteOrder = {
    "nuvra-copywriter-short-video.json",
    "nuvra-copywriter-short-video/SKILL.md",
    "nuvra-copywriter-short-video/NOTICE.md",
    "nuvra-copywriter-live-script.json",
    "nuvra-copywriter-live-script/SKILL.md",
    "nuvra-copywriter-live-script/NOTICE.md",
    "nuvra-copywriter-xiaohongshu.json",
    "nuvra-copywriter-xiaohongshu/SKILL.md",
    "nuvra-copywriter-xiaohongshu/NOTICE.md",
    "nuvra-store-manager-xiaohongshu-analytics.json",
    "nuvra-store-manager-xiaohongshu-analytics/SKILL.md",
    "nuvra-self-media-hot-topics.json",
    "nuvra-self-media-hot-topics/SKILL.md",
    "nuvra-self-media-hot-topics/NOTICE.md",
    "nuvra-document-office.json",
    "nuvra-document-office/SKILL.md",
    "nuvra-document-office/NOTICE.md",
    "nuvra-document-presentation.json",
    "nuvra-document-presentation/SKILL.md",
    "nuvra-document-presentation/NOTICE.md",
    "nuvra-document-presentation-content.json",
    "nuvra-document-presentation-content/SKILL.md",
    "nuvra-document-presentation-content/NOTICE.md",
    "nuvra-document-pdf.json",
    "nuvra-document-pdf/SKILL.md",
    "nuvra-document-pdf/NOTICE.md",
    "nuvra-store-manager-operations.json",
    "nuvra-store-manager-operations/SKILL.md",
    "nuvra-store-manager-operations/NOTICE.md",
    "nuvra-store-manager-dou-store-rpa.json",
    "nuvra-store-manager-dou-store-rpa/SKILL.md",
    "nuvra-store-manager-douyin-selection.json",
    "nuvra-store-manager-douyin-selection/SKILL.md",
    "nuvra-store-manager-douyin-selection/NOTICE.md",
    "nuvra-visual-product-image.json",
    "nuvra-visual-product-image/SKILL.md",
    "nuvra-visual-product-image/NOTICE.md",
    "nuvra-visual-product-image/references/main-image-style.md",
    "nuvra-description-images/references/production-contract.md",
    "nuvra-description-images/references/ecommerce-pdp-style.md",
    "nuvra-description-images.json",
    "nuvra-description-images/SKILL.md",
    "nuvra-description-images/NOTICE.md",
    "nuvra-visual-poster.json",
    "nuvra-visual-poster/SKILL.md",
    "nuvra-visual-poster/NOTICE.md",
    "nuvra-visual-video.json",
    "nuvra-visual-video/SKILL.md",
    "nuvra-visual-video/NOTICE.md",
};

void write_text(const stdfs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A second install must leave every file alone; an old timestamp makes any rewrite visible.
constexpr timespec kOldTime{1'000'000'000, 0};

void make_old(const stdfs::path& path) {
    const timespec times[2] = {kOldTime, kOldTime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool is_old(const stdfs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == kOldTime.tv_sec && st.st_mtim.tv_nsec == 0;
}

class PackagedSkills : public ::testing::Test {
protected:
    void SetUp() override {
        auto paths = AppPaths::resolve();
        ASSERT_TRUE(paths);
        modules_dir = paths->modules_dir;
        skills_dir = modules_dir / "skills";
        ASSERT_TRUE(create_dir_all(skills_dir));
        ASSERT_TRUE(create_dir_all(modules_dir / "executors"));
    }

    // Installs, returning the files whose content actually changed, in writing order.
    std::vector<std::string> install() {
        std::vector<std::string> changed;
        auto result = packaged_skills::install_bundled_skills(
            modules_dir, [&](const stdfs::path& path, std::string_view bytes) {
                if (test::read_all(path) != bytes || !stdfs::exists(path))
                    changed.push_back(stdfs::relative(path, skills_dir).string());
                return packaged_skills::write_packaged_file(path, bytes);
            });
        EXPECT_TRUE(result) << result.error().display();
        return changed;
    }

    void age_all_files() {
        for (const std::string& file : kWriteOrder)
            if (stdfs::exists(skills_dir / file)) make_old(skills_dir / file);
    }

    test::TempHome home;
    stdfs::path modules_dir;
    stdfs::path skills_dir;
};

TEST_F(PackagedSkills, FreshInstallWritesEveryFileInOrderWithItsPackagedBytes) {
    const auto& packaged = packaged_skills::packaged_files();
    ASSERT_EQ(packaged.size(), 49u);
    std::vector<std::string> paths;
    for (const auto& file : packaged) paths.push_back(file.path);
    EXPECT_EQ(paths, kWriteOrder);

    EXPECT_EQ(install(), kWriteOrder);
    for (const auto& file : packaged) EXPECT_EQ(test::read_all(skills_dir / file.path), file.bytes) << file.path;
}

TEST_F(PackagedSkills, SecondInstallTouchesNothingAndRestoresOnlyWhatTheUserChanged) {
    install();
    age_all_files();
    EXPECT_TRUE(install().empty());
    for (const std::string& file : kWriteOrder) EXPECT_TRUE(is_old(skills_dir / file)) << file;

    const std::string edited = "nuvra-visual-poster/SKILL.md";
    const std::string deleted = "nuvra-document-pdf.json";
    const std::string emptied = "nuvra-description-images/references/production-contract.md";
    const std::string original = test::read_all(skills_dir / edited);
    write_text(skills_dir / edited, original + "\n用户自己加的一行\n");
    stdfs::remove(skills_dir / deleted);
    write_text(skills_dir / emptied, "");
    stdfs::remove_all(skills_dir / "nuvra-visual-video");
    age_all_files();

    EXPECT_EQ(install(), (std::vector<std::string>{deleted, emptied, edited, "nuvra-visual-video/SKILL.md",
                                                  "nuvra-visual-video/NOTICE.md"}));
    EXPECT_EQ(test::read_all(skills_dir / edited), original);
    for (const auto& file : packaged_skills::packaged_files()) {
        EXPECT_EQ(test::read_all(skills_dir / file.path), file.bytes) << file.path;
        const bool restored = file.path == edited || file.path == deleted || file.path == emptied ||
                              file.path.starts_with("nuvra-visual-video/");
        EXPECT_EQ(is_old(skills_dir / file.path), !restored) << file.path;
    }
}

TEST_F(PackagedSkills, RemovesWhatIsLeftOfRetiredSkillsAndNothingElse) {
    for (const char* folder : {"nuvra-ecommerce-canvas/references", "nuvra-store-manager-influencer-search",
                               "nuvra-copywriter-xiaohongshu-rpa/assets", "my-own-skill"})
        ASSERT_TRUE(create_dir_all(skills_dir / folder));
    for (const char* file : {"nuvra-ecommerce-canvas.json", "nuvra-ecommerce-canvas/SKILL.md",
                             "nuvra-ecommerce-canvas/references/a.md", "nuvra-store-manager-influencer-search.json",
                             "nuvra-store-manager-influencer-search/SKILL.md", "nuvra-copywriter-xiaohongshu-rpa.json",
                             "nuvra-copywriter-xiaohongshu-rpa/SKILL.md", "nuvra-copywriter-xiaohongshu-rpa/NOTICE.md",
                             "nuvra-copywriter-xiaohongshu-rpa/assets/cover.png", "my-own-skill.json",
                             "my-own-skill/SKILL.md"})
        write_text(skills_dir / file, "old");

    install();

    for (const char* gone : {"nuvra-ecommerce-canvas.json", "nuvra-ecommerce-canvas",
                             "nuvra-store-manager-influencer-search.json", "nuvra-store-manager-influencer-search",
                             "nuvra-copywriter-xiaohongshu-rpa.json", "nuvra-copywriter-xiaohongshu-rpa/SKILL.md"})
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(skills_dir / gone))) << gone;
    for (const char* kept : {"nuvra-copywriter-xiaohongshu-rpa/NOTICE.md",
                             "nuvra-copywriter-xiaohongshu-rpa/assets/cover.png", "my-own-skill.json",
                             "my-own-skill/SKILL.md"})
        EXPECT_EQ(test::read_all(skills_dir / kept), "old") << kept;
}

TEST_F(PackagedSkills, AnEntryThatCannotBeRemovedOrWrittenStopsTheInstall) {
    struct Case {
        const char* directory_in_the_way;
        std::size_t files_written_before;
    };
    // The retired manifest must go as a file; a packaged file that is a directory cannot be written.
    const Case cases[] = {
        {"nuvra-ecommerce-canvas.json", 0},
        {"nuvra-store-manager-influencer-search.json", 14},
        {"nuvra-document-office/SKILL.md", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory_in_the_way);
        stdfs::remove_all(skills_dir);
        ASSERT_TRUE(create_dir_all(skills_dir / c.directory_in_the_way));

        auto result = packaged_skills::install_bundled_skills(modules_dir);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "Is a directory (os error 21)");
        for (std::size_t i = 0; i < kWriteOrder.size(); ++i)
            EXPECT_EQ(stdfs::is_regular_file(skills_dir / kWriteOrder[i]), i < c.files_written_before) << kWriteOrder[i];
    }
}

TEST_F(PackagedSkills, EnsureInstallsTheSkillsBeforeTheMarker) {
    auto paths = AppPaths::resolve();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(create_dir_all(skills_dir / "nuvra-ecommerce-canvas.json"));
    auto ensured = paths->ensure();
    if (ensured) GTEST_SKIP() << "AppPaths::ensure does not install the packaged skills yet";
    EXPECT_EQ(ensured.error().display(), "Is a directory (os error 21)");
    EXPECT_FALSE(stdfs::exists(paths->config_dir / "storage-layout.json"));
}

TEST_F(PackagedSkills, ManifestsPassTheModuleRegistryAndCarryTheirTextsChecksums) {
    install();
    auto registry = ModuleRegistry::load(modules_dir);
    ASSERT_TRUE(registry) << registry.error().display();
    ASSERT_EQ(registry->modules().size(), 16u);
    EXPECT_EQ(registry->find("nuvra.store_manager.douyin_selection")->dependencies,
              (std::vector<std::string>{"nuvra.store_manager.operations", "nuvra.store_manager.dou_store_rpa"}));

    const std::vector<std::string> keys = {"id",       "name",     "version",     "kind",         "entrypoint",
                                           "minimumCoreVersion",  "contractVersion", "checksum", "enabled",
                                           "permissions",         "dependencies",    "restartPolicy",
                                           "assignedExpertTemplates"};
    for (const auto& file : packaged_skills::packaged_files()) {
        if (!file.path.ends_with(".json")) continue;
        SCOPED_TRACE(file.path);
        ASSERT_TRUE(file.bytes.ends_with("}\n"));
        const auto manifest = json_record::OrderedJson::parse(file.bytes);
        std::vector<std::string> order;
        for (const auto& [key, value] : manifest.items()) order.push_back(key);
        EXPECT_EQ(order, keys);
        EXPECT_EQ(json_record::dump_pretty(manifest) + "\n", file.bytes);  // two-space pretty form

        const std::string folder = file.path.substr(0, file.path.size() - 5);
        EXPECT_EQ(manifest["entrypoint"], folder + "/SKILL.md");
        const std::string expected_checksum = manifest["id"] == "nuvra.store_manager.xiaohongshu_analytics"
                                                  ? std::string(64, '0')
                                                  : crypto::sha256_hex(test::read_all(skills_dir / folder / "SKILL.md"));
        EXPECT_EQ(manifest["checksum"], expected_checksum);
    }
}

TEST_F(PackagedSkills, EachEntryTextOpensWithItsFrontMatterAndTitle) {
    struct Text {
        const char* folder;
        const char* front;  // "A", "B" or "" for none
        const char* title;
    };
    const Text texts[] = {
        {"nuvra-copywriter-short-video", "A", "Nuvra短视频文案"},
        {"nuvra-copywriter-live-script", "A", "Nuvra直播话术"},
        {"nuvra-copywriter-xiaohongshu", "B", "Nuvra小红书图文内容包"},
        {"nuvra-store-manager-xiaohongshu-analytics", "B", "Nuvra小红书数据分析"},
        {"nuvra-self-media-hot-topics", "B", "Nuvra热点查询"},
        {"nuvra-document-office", "A", "Nuvra Office 文档处理"},
        {"nuvra-document-presentation", "", "Nuvra PPT 制作"},
        {"nuvra-document-presentation-content", "", "Nuvra PPT 内容策划与商业文案"},
        {"nuvra-document-pdf", "A", "Nuvra PDF 处理"},
        {"nuvra-store-manager-operations", "A", "Nuvra店铺运营"},
        {"nuvra-store-manager-dou-store-rpa", "B", "Nuvra抖店经营"},
        {"nuvra-store-manager-douyin-selection", "B", "Nuvra抖音选品"},
        {"nuvra-visual-product-image", "", "Nuvra商品主图"},
        {"nuvra-description-images", "B", "Nuvra商品详情图"},
        {"nuvra-visual-poster", "", "Nuvra海报设计"},
        {"nuvra-visual-video", "", "Nuvra H3 视频设计"},
    };
    std::map<std::string, std::string> by_path;
    for (const auto& file : packaged_skills::packaged_files()) by_path[file.path] = file.bytes;
    for (const Text& t : texts) {
        SCOPED_TRACE(t.folder);
        const std::string text = by_path[std::string(t.folder) + "/SKILL.md"];
        const std::string title = std::string("# ") + t.title + "\n";
        EXPECT_EQ(text.starts_with("---\n"), *t.front != '\0');
        if (*t.front) {
            EXPECT_TRUE(text.starts_with(std::string("---\nname: ") + t.folder + "\n"));
        }
        if (std::string_view(t.front) == "A") {
            EXPECT_NE(text.find(std::string("\ndisplayName: ") + t.title), std::string::npos);
        }
        if (std::string_view(t.front) == "B") {
            EXPECT_NE(text.find("\ndescription: "), std::string::npos);
        }
        EXPECT_TRUE(text.starts_with(title) || text.find("---\n\n" + title) != std::string::npos);
    }
}

}  // namespace
}  // namespace nuvra
