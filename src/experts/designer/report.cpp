#include "experts/designer/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "experts/designer/snapshot.hpp"
#include "files/file_tools.hpp"
#include "store/task_engine.hpp"

namespace nuvra::ecommerce_designer {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kCopyOutsideOutput = "desktop copies may only originate from the managed task output directory";
constexpr std::string_view kCopyVerificationFailed = "desktop image copy failed byte and SHA-256 verification";
constexpr std::string_view kHistoryInvalid = "completed design report identity/order is invalid";
constexpr int kLastNumberedName = 10000;

EcommerceDesignerError io_errno(int error_number) {
    return EcommerceDesignerError::io(std::error_code(error_number, std::generic_category()));
}

DesignerResult<void> write_atomic(const stdfs::path& target, std::string_view bytes,
                                  std::string_view temp_suffix) {
    if (auto written = fs::write_atomic(target, bytes, temp_suffix); !written)
        return std::unexpected(EcommerceDesignerError::io(written.error().code));
    return {};
}

DesignerResult<void> same_size_and_hash(const stdfs::path& path, const ValidatedDesignOutput& output, bool& same) {
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    same = false;
    if (size != output.size_bytes) return {};
    auto digest = hash_file(path);
    if (!digest) return std::unexpected(std::move(digest.error()));
    same = *digest == output.sha256;
    return {};
}

bool name_taken(const stdfs::path& path) {
    std::error_code ec;
    (void)stdfs::symlink_status(path, ec);
    return !ec;
}

// The candidate's stem and extension, with the designer's defaults.
std::pair<std::string, std::string> stem_and_extension(const stdfs::path& candidate) {
    std::string stem = candidate.stem().string();
    std::string extension = candidate.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (stem.empty() || !text::is_valid_utf8(stem)) stem = "图片";
    if (extension.empty() || !text::is_valid_utf8(extension)) extension = "png";
    return {stem, extension};
}

// The first free name from number `from` on: 1 is the candidate itself, 2 to 10000 "stem (n).ext"; past
// them "stem-<ms>.ext" without a check. `number` answers the number taken.
stdfs::path free_name(const stdfs::path& candidate, int from, int& number) {
    const auto [stem, extension] = stem_and_extension(candidate);
    for (number = from; number <= kLastNumberedName; ++number) {
        const stdfs::path name =
            number == 1 ? candidate : candidate.parent_path() / text::fill("{} ({}).{}", stem, std::to_string(number), extension);
        if (!name_taken(name)) return name;
    }
    number = kLastNumberedName + 1;
    return candidate.parent_path() / text::fill("{}-{}.{}", stem, std::to_string(clock::now_ms()), extension);
}

void remove_quietly(const stdfs::path& path) {
    std::error_code ignored;
    stdfs::remove(path, ignored);
}

// Copies one verified output into `destination`; answers the copy's path, or nothing when an identical
// file already stood under its name.
DesignerResult<std::optional<stdfs::path>> copy_one(const ValidatedDesignOutput& output, const stdfs::path& output_dir,
                                                    const stdfs::path& destination, std::string& desktop_path) {
    std::error_code ec;
    const stdfs::path source = stdfs::canonical(stdfs::path(output.path), ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    if (source.parent_path() != output_dir)
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kCopyOutsideOutput)));
    bool unchanged = false;
    if (auto checked = same_size_and_hash(source, output, unchanged); !checked) return std::unexpected(checked.error());
    if (!unchanged) return std::unexpected(EcommerceDesignerError::source_changed(output.path));

    const stdfs::path candidate = destination / stdfs::path(output.filename);
    if (stdfs::is_regular_file(candidate, ec)) {
        bool identical = false;
        if (auto checked = same_size_and_hash(candidate, output, identical); checked && identical) {
            desktop_path = text::lossy_utf8(candidate.string());
            return std::nullopt;
        }
    }

    int number = 0;
    stdfs::path target = free_name(candidate, 1, number);
    auto opened = fs::open_regular_no_follow(source);
    if (!opened) return std::unexpected(EcommerceDesignerError::io(opened.error().code));
    auto temp = fs::TemporaryFile::beside(target, ".tmp");
    if (!temp) return std::unexpected(EcommerceDesignerError::io(temp.error().code));
    if (auto copied = fs::copy_into(*opened, temp->fd()); !copied)
        return std::unexpected(EcommerceDesignerError::io(copied.error().code));
    if (temp->fd().close() != 0) return std::unexpected(io_errno(errno));
    bool verified = false;
    if (auto checked = same_size_and_hash(temp->path(), output, verified); !checked)
        return std::unexpected(checked.error());
    if (!verified)
        return std::unexpected(EcommerceDesignerError::image(std::string(kCopyVerificationFailed)));

    // A name taken since it was found free (another design copying the same name) moves the copy on.
    for (;;) {
        auto renamed = fs::rename_no_replace(temp->path(), target);
        if (renamed) break;
        if (renamed.error().code != std::errc::file_exists || number > kLastNumberedName)
            return std::unexpected(EcommerceDesignerError::io(renamed.error().code));
        target = free_name(candidate, number + 1, number);
    }
    temp->keep();
    desktop_path = text::lossy_utf8(target.string());
    return target;
}

}  // namespace

std::string safe_task_directory(std::string_view task_id) {
    const std::string safe = fs::fit_name_part(text::replace_file_name_unsafe(text::lossy_utf8(task_id)));
    if (safe.empty() || safe == "." || safe == "..") return "task";
    return safe;
}

stdfs::path task_directory(const stdfs::path& workspaces, std::string_view task_id) {
    return workspaces / safe_task_directory(task_id);
}

DesignerResult<void> write_json_atomic(const stdfs::path& target, const json_record::Json& value) {
    return write_atomic(target, json_record::dump_pretty(value), ".tmp");
}

DesignerResult<void> write_bytes_atomic(const stdfs::path& target, std::string_view bytes) {
    if (bytes.empty()) return std::unexpected(EcommerceDesignerError::image("generated image is empty"));
    return write_atomic(target, bytes, ".part");
}

DesignerResult<stdfs::path> write_report(std::string_view task_id, const EcommerceDesignPreview& preview,
                                         std::string_view job_id, const std::vector<ValidatedDesignOutput>& outputs,
                                         const stdfs::path& workspaces) {
    const stdfs::path directory = task_directory(workspaces, task_id) / "report";
    std::error_code ec;
    stdfs::create_directories(directory, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));

    const NormalizedDesignInput& input = preview.input;
    json_record::Json keys = json_record::Json::array();
    for (const auto& source : input.sources)
        if (source.source_image_key) keys.push_back(*source.source_image_key);
    json_record::Json first{
        {"taskId", std::string(task_id)},
        {"jobId", std::string(job_id)},
        {"status", "completed"},
        {"intent", json_record::to_value(input.intent)},
        {"skillId", input.skill_id ? json_record::Json(*input.skill_id) : json_record::Json(nullptr)},
        {"capabilityVersion", preview.capability_version},
        {"estimatedPoints", json_record::to_value(preview.estimated_points)},
        {"shotPlan", json_record::to_value(input.shot_plan)},
        {"factualEvidence", json_record::to_value(input.factual_evidence)},
        {"sourceImageKeys", keys},
        {"outputs", json_record::to_value(outputs)},
        {"acceptancePassed", true},
    };
    const stdfs::path path = directory / kReportFileName;
    if (auto written = write_json_atomic(path, first); !written) return std::unexpected(written.error());
    return path;
}

DesignerResult<void> copy_validated_outputs_to_directory(std::vector<ValidatedDesignOutput>& outputs,
                                                         const stdfs::path& output_directory,
                                                         const stdfs::path& destination) {
    std::error_code ec;
    stdfs::create_directories(destination, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    const stdfs::path output_dir = stdfs::canonical(output_directory, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    const stdfs::path destination_dir = stdfs::canonical(destination, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));

    std::vector<stdfs::path> made;
    std::vector<std::string> desktop_paths(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto copied = copy_one(outputs[i], output_dir, destination_dir, desktop_paths[i]);
        if (!copied) {
            for (const auto& path : made) remove_quietly(path);
            for (auto& output : outputs) output.desktop_path.reset();
            return std::unexpected(std::move(copied.error()));
        }
        if (*copied) made.push_back(**copied);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].desktop_path = desktop_paths[i];
    return {};
}

DesignerResult<CompletedDesignHistory> completed_design_history(std::string_view task_id, const TaskStore& store,
                                                                const FileToolService& files,
                                                                const stdfs::path& workspaces) {
    auto task = task_engine::task(store, task_id);
    if (!task) return std::unexpected(EcommerceDesignerError::store(std::move(task.error())));
    if (task->status != TaskStatus::Completed)
        return std::unexpected(EcommerceDesignerError::invalid_argument("design task is not completed"));

    auto resolved = files.resolve_existing(task_directory(workspaces, task_id) / "report" / kReportFileName);
    if (!resolved) return std::unexpected(EcommerceDesignerError::file(std::move(resolved.error())));
    auto text = fs::read_file(*resolved);
    if (!text) return std::unexpected(EcommerceDesignerError::io(text.error().code));
    auto history = json_record::from_text<CompletedDesignHistory>(*text);
    if (!history) return std::unexpected(image_error(history.error()));

    std::unordered_set<std::string> hashes;
    bool distinct = true;
    for (const auto& output : history->outputs) distinct = hashes.insert(output.sha256).second && distinct;
    if (history->task_id != task_id || history->outputs.empty() ||
        (!history->shot_plan.empty() && history->shot_plan.size() != history->outputs.size()) || !distinct)
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kHistoryInvalid)));
    return std::move(*history);
}

}  // namespace nuvra::ecommerce_designer
