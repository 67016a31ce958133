#pragma once

// Material packages: the text of a Xiaohongshu note or a short-video script with its pictures, written
// as one folder that the seller opens and publishes by hand. The folder is built hidden, every file in
// it is verified, and only then does it get its final name. Pictures come only from the managed
// workspaces.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"

namespace nuvra {

struct XiaohongshuMaterialPackageRequest {
    std::string task_id;
    std::string title;
    std::string body;
    std::vector<std::string> topics;
    std::vector<std::string> image_paths;
    std::vector<std::string> image_names;  // only counted: copies are named by their position

    static constexpr std::string_view record_name = "XiaohongshuMaterialPackageRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("taskId", &XiaohongshuMaterialPackageRequest::task_id),
                          json_record::field("title", &XiaohongshuMaterialPackageRequest::title),
                          json_record::field("body", &XiaohongshuMaterialPackageRequest::body),
                          json_record::field("topics", &XiaohongshuMaterialPackageRequest::topics),
                          json_record::field("imagePaths", &XiaohongshuMaterialPackageRequest::image_paths),
                          json_record::field("imageNames", &XiaohongshuMaterialPackageRequest::image_names)};
    }
};

struct XiaohongshuMaterialPackage {
    std::string folder_path;
    std::string text_path;
    std::vector<std::string> image_paths;

    static constexpr std::string_view record_name = "XiaohongshuMaterialPackage";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("folderPath", &XiaohongshuMaterialPackage::folder_path),
                          json_record::field("textPath", &XiaohongshuMaterialPackage::text_path),
                          json_record::field("imagePaths", &XiaohongshuMaterialPackage::image_paths)};
    }
};

namespace material_package {
inline constexpr std::string_view kTextFileName = "文案.txt";
inline constexpr std::size_t kMaxImages = 7;
}  // namespace material_package

// Writes the package "{label}-{cleaned title}-{unix ms}-{sequence}" into `base_dir` (created when
// missing), with "文案.txt" and the pictures as 01.ext … 07.ext. Each picture must be a regular file
// inside `managed_root` with an image extension; it is opened once when it is checked and copied and
// compared from that descriptor, so a link swapped in afterwards cannot carry another file out. Any
// failure before the folder gets its name removes it; the error is the text the page shows.
std::expected<XiaohongshuMaterialPackage, std::string> write_copywriter_material_package(
    XiaohongshuMaterialPackageRequest request, const std::filesystem::path& managed_root,
    const std::filesystem::path& base_dir, std::string_view label);

// The title as part of a folder name: control characters and "*/:<>?\| dropped, white space trimmed,
// trailing dots and spaces removed, "未命名" when nothing is left, at most 80 characters.
std::string safe_material_folder_part(std::string_view title);

}  // namespace nuvra
