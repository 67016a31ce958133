#include "core/packaged_skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "core/app_paths.hpp"

namespace nuvra::packaged_skills {

namespace {

namespace stdfs = std::filesystem;

// Stands for the manifest in a skill's list of files.
constexpr std::string_view kManifest = "";

struct Skill {
    std::string_view folder;
    std::string_view id;
    std::string_view name;
    std::string_view version;
    std::vector<std::string_view> permissions;
    std::vector<std::string_view> dependencies;
    std::string_view expert_template;
    // Paths below the skill's folder, in writing order; kManifest is the manifest beside the folder.
    std::vector<std::string_view> files;
};

const std::vector<std::string_view> kUsual = {kManifest, "SKILL.md", "NOTICE.md"};

const std::vector<Skill>& skills() {
    static const std::vector<Skill> table = {
        {"nuvra-copywriter-short-video", "nuvra.copywriter.short_video", "Nuvra短视频文案", "1.1.0", {}, {},
         "copywriter", kUsual},
        {"nuvra-copywriter-live-script", "nuvra.copywriter.live_script", "Nuvra直播话术", "1.1.0", {}, {},
         "copywriter", kUsual},
        {"nuvra-copywriter-xiaohongshu", "nuvra.copywriter.xiaohongshu", "Nuvra小红书文案", "4.0.0", {}, {},
         "copywriter", kUsual},
        {"nuvra-store-manager-xiaohongshu-analytics", "nuvra.store_manager.xiaohongshu_analytics",
         "Nuvra小红书数据分析", "1.0.0", {"browser.use"}, {}, "manager", {kManifest, "SKILL.md"}},
        {"nuvra-self-media-hot-topics", "nuvra.self_media.hot_topics", "Nuvra热点查询", "1.2.0",
         {"network.request"}, {}, "copywriter", kUsual},
        {"nuvra-document-office", "nuvra.document.office", "Nuvra Office 文档处理", "1.0.0",
         {"filesystem.read", "filesystem.write", "process.media"}, {}, "document", kUsual},
        {"nuvra-document-presentation", "nuvra.document.presentation", "Nuvra PPT 制作", "3.1.0",
         {"filesystem.read", "filesystem.write", "process.media"}, {}, "document", kUsual},
        {"nuvra-document-presentation-content", "nuvra.document.presentation-content",
         "Nuvra PPT 内容策划与商业文案", "1.0.0", {}, {}, "document", kUsual},
        {"nuvra-document-pdf", "nuvra.document.pdf", "Nuvra PDF 处理", "1.0.0",
         {"filesystem.read", "filesystem.write"}, {}, "document", kUsual},
        {"nuvra-store-manager-operations", "nuvra.store_manager.operations", "Nuvra店铺运营", "1.0.0", {}, {},
         "manager", kUsual},
        {"nuvra-store-manager-dou-store-rpa", "nuvra.store_manager.dou_store_rpa", "Nuvra抖店经营", "1.0.0", {}, {},
         "manager", {kManifest, "SKILL.md"}},
        {"nuvra-store-manager-douyin-selection", "nuvra.store_manager.douyin_selection", "Nuvra抖音选品", "1.0.0", {},
         {"nuvra.store_manager.operations", "nuvra.store_manager.dou_store_rpa"}, "manager", kUsual},
        {"nuvra-visual-product-image", "nuvra.visual.product_image", "Nuvra商品主图", "1.0.0",
         {"filesystem.read", "cloud.nuvra"}, {}, "visual",
         {kManifest, "SKILL.md", "NOTICE.md", "references/main-image-style.md"}},
        {"nuvra-description-images", "nuvra.visual.description_images", "Nuvra商品详情图", "1.1.0",
         {"filesystem.read", "filesystem.write", "cloud.nuvra"}, {}, "visual",
         {"references/production-contract.md", "references/ecommerce-pdp-style.md", kManifest, "SKILL.md",
          "NOTICE.md"}},
        {"nuvra-visual-poster", "nuvra.visual.poster", "Nuvra海报设计", "1.0.0", {"filesystem.read", "cloud.nuvra"},
         {}, "visual", kUsual},
        {"nuvra-visual-video", "nuvra.visual.video", "Nuvra H3 视频设计", "1.0.0", {"filesystem.read", "cloud.nuvra"},
         {}, "visual", kUsual},
    };
    return table;
}

// This skill's manifest carries a fixed checksum rather than the digest of its text.
constexpr std::string_view kFixedChecksumId = "nuvra.store_manager.xiaohongshu_analytics";

const EmbeddedFile* find_embedded(std::string_view path) {
    for (const EmbeddedFile& file : embedded_files())
        if (file.path == path) return &file;
    return nullptr;
}

IoError missing_text(std::string_view path) {
    return IoError::custom(std::errc::no_such_file_or_directory, fmt::format("packaged skill text is missing: {}", path));
}

json_record::OrderedJson string_array(const std::vector<std::string_view>& values) {
    json_record::OrderedJson array = json_record::OrderedJson::array();
    for (std::string_view value : values) array.push_back(std::string(value));
    return array;
}

std::expected<std::string, IoError> manifest_bytes(const Skill& skill) {
    const std::string entrypoint = fmt::format("{}/SKILL.md", skill.folder);
    const EmbeddedFile* text = find_embedded(entrypoint);
    if (!text) return std::unexpected(missing_text(entrypoint));
    const std::string checksum = skill.id == kFixedChecksumId ? std::string(64, '0') : std::string(text->sha256);

    json_record::OrderedJson manifest = json_record::OrderedJson::object();
    manifest["id"] = std::string(skill.id);
    manifest["name"] = std::string(skill.name);
    manifest["version"] = std::string(skill.version);
    manifest["kind"] = "skill";
    manifest["entrypoint"] = entrypoint;
    manifest["minimumCoreVersion"] = "1.0.0";
    manifest["contractVersion"] = "1.0";
    manifest["checksum"] = checksum;
    manifest["enabled"] = true;
    manifest["permissions"] = string_array(skill.permissions);
    manifest["dependencies"] = string_array(skill.dependencies);
    manifest["restartPolicy"] = "never";
    manifest["assignedExpertTemplates"] = string_array({skill.expert_template});
    return json_record::dump_pretty(manifest) + "\n";
}

// The files of one skill, paths below modules/skills, in writing order.
std::expected<std::vector<PackagedFile>, IoError> skill_files(const Skill& skill) {
    std::vector<PackagedFile> files;
    for (std::string_view entry : skill.files) {
        if (entry == kManifest) {
            auto manifest = manifest_bytes(skill);
            if (!manifest) return std::unexpected(manifest.error());
            files.push_back({fmt::format("{}.json", skill.folder), std::move(*manifest)});
            continue;
        }
        const std::string path = fmt::format("{}/{}", skill.folder, entry);
        const EmbeddedFile* text = find_embedded(path);
        if (!text) return std::unexpected(missing_text(path));
        files.push_back({path, std::string(text->bytes)});
    }
    return files;
}

IoError last_os_error() { return IoError::os_errno(errno); }

std::expected<void, IoError> remove_file(const stdfs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

bool entry_exists(const stdfs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool regular_file_at(const stdfs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the retired skill's manifest as a file and its folder with everything below it.
std::expected<void, IoError> retire_whole(const stdfs::path& skills_dir, std::string_view folder) {
    const stdfs::path manifest = skills_dir / fmt::format("{}.json", folder);
    if (entry_exists(manifest))
        if (auto removed = remove_file(manifest); !removed) return removed;
    const stdfs::path dir = skills_dir / folder;
    if (entry_exists(dir)) {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
        if (ec) return std::unexpected(IoError::os(ec));
    }
    return {};
}

// Removes only the manifest and the entry text; anything else the folder holds stays.
std::expected<void, IoError> retire_entry_text(const stdfs::path& skills_dir, std::string_view folder) {
    const stdfs::path manifest = skills_dir / fmt::format("{}.json", folder);
    if (regular_file_at(manifest))
        if (auto removed = remove_file(manifest); !removed) return removed;
    const stdfs::path text = skills_dir / folder / "SKILL.md";
    if (regular_file_at(text))
        if (auto removed = remove_file(text); !removed) return removed;
    return {};
}

std::expected<void, IoError> install_skill(const stdfs::path& skills_dir, const Skill& skill, const FileWriter& write) {
    auto files = skill_files(skill);
    if (!files) return std::unexpected(files.error());
    if (auto made = create_dir_all(skills_dir / skill.folder); !made) return made;
    for (const PackagedFile& file : *files) {
        const stdfs::path target = skills_dir / file.path;
        // A reference text's folder comes into being right before the text.
        if (target.parent_path() != skills_dir && target.parent_path() != skills_dir / skill.folder)
            if (auto made = create_dir_all(target.parent_path()); !made) return made;
        if (auto written = write(target, file.bytes); !written) return written;
    }
    return {};
}

std::expected<void, IoError> install_range(const stdfs::path& skills_dir, std::size_t first, std::size_t last,
                                           const FileWriter& write) {
    for (std::size_t i = first; i <= last; ++i)
        if (auto installed = install_skill(skills_dir, skills()[i], write); !installed) return installed;
    return {};
}

std::expected<std::string, IoError> read_whole(const stdfs::path& path, std::size_t expected_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    std::string text;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) != expected_size) {
        // A different size is a different content; no need to read it.
        ::close(fd);
        return text;
    }
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const IoError error = last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

const std::vector<PackagedFile>& packaged_files() {
    static const std::vector<PackagedFile> all = [] {
        std::vector<PackagedFile> files;
        for (const Skill& skill : skills()) {
            auto of_skill = skill_files(skill);
            if (!of_skill) continue;
            for (PackagedFile& file : *of_skill) files.push_back(std::move(file));
        }
        return files;
    }();
    return all;
}

std::expected<void, IoError> write_packaged_file(const stdfs::path& path, std::string_view bytes) {
    // The packaged bytes are valid UTF-8, so a file equal to them is valid UTF-8 too.
    if (auto current = read_whole(path, bytes.size()); current && *current == bytes) return {};

    if (auto written = fs::write_file(path, bytes); !written)
        return std::unexpected(IoError::os(written.error().code));
    return {};
}

std::expected<void, IoError> install_bundled_skills(const stdfs::path& modules_dir) {
    return install_bundled_skills(modules_dir, write_packaged_file);
}

std::expected<void, IoError> install_bundled_skills(const stdfs::path& modules_dir, const FileWriter& write) {
    const stdfs::path skills_dir = modules_dir / "skills";
    if (auto retired = retire_whole(skills_dir, "nuvra-ecommerce-canvas"); !retired) return retired;
    if (auto installed = install_range(skills_dir, 0, 2, write); !installed) return installed;
    if (auto retired = retire_entry_text(skills_dir, "nuvra-copywriter-xiaohongshu-rpa"); !retired) return retired;
    if (auto installed = install_range(skills_dir, 3, 4, write); !installed) return installed;
    if (auto retired = retire_whole(skills_dir, "nuvra-store-manager-influencer-search"); !retired) return retired;
    return install_range(skills_dir, 5, skills().size() - 1, write);
}

}  // namespace nuvra::packaged_skills
