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

EcommerceDesignerError io_error(const fs::FsError& error) { return EcommerceDesignerError::io(error.code); }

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

// The name a copy takes when "<stem> (2).<ext>" to "<stem> (10000).<ext>" are all taken: "<stem>-<ms>.<ext>",
// with the designer's defaults for a stem or extension that is not UTF-8.
std::string last_resort_name(const std::string& name) {
    const stdfs::path candidate(name);
    std::string stem = candidate.stem().string();
    std::string extension = candidate.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (stem.empty() || !text::is_valid_utf8(stem)) stem = "图片";
    if (extension.empty() || !text::is_valid_utf8(extension)) extension = "png";
    return text::fill("{}-{}.{}", stem, std::to_string(clock::now_ms()), extension);
}

// Copies one verified output into `destination`; answers the copy's place, or nothing when an identical
// file already stood under its name.
DesignerResult<std::optional<Destination>> copy_one(const ValidatedDesignOutput& output, const stdfs::path& output_dir,
                                                    const stdfs::path& destination, std::string& desktop_path) {
    std::error_code ec;
    const stdfs::path source = stdfs::canonical(stdfs::path(output.path), ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    if (source.parent_path() != output_dir)
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kCopyOutsideOutput)));
    bool unchanged = false;
    if (auto checked = same_size_and_hash(source, output, unchanged); !checked) return std::unexpected(checked.error());
    if (!unchanged) return std::unexpected(EcommerceDesignerError::source_changed(output.path));

    auto place = Destination::below(destination, stdfs::path(output.filename).filename());
    if (!place) return std::unexpected(io_error(place.error()));
    const stdfs::path candidate = place->path;
    if (stdfs::is_regular_file(candidate, ec)) {
        bool identical = false;
        if (auto checked = same_size_and_hash(candidate, output, identical); checked && identical) {
            desktop_path = text::lossy_utf8(candidate.string());
            return std::nullopt;
        }
    }

    auto opened = fs::open_regular_no_follow(source);
    if (!opened) return std::unexpected(io_error(opened.error()));
    auto made = place->new_file(".tmp");
    if (!made) return std::unexpected(io_error(made.error()));
    if (auto copied = fs::copy_into(*opened, made->file.fd()); !copied) return std::unexpected(io_error(copied.error()));
    bool verified = false;
    // The copy is judged through its own descriptor, whatever its name names by then.
    if (auto checked = same_size_and_hash(made->file.reopen_path(), output, verified);
        !checked)
        return std::unexpected(checked.error());
    if (!verified)
        return std::unexpected(EcommerceDesignerError::image(std::string(kCopyVerificationFailed)));
    if (made->file.fd().close() != 0) return std::unexpected(io_errno(errno));

    // A name taken since it was found free (another design copying the same name) moves the copy on.
    auto target = place->put(*made, FreeNames{fs::NameStyle::Parentheses, 2, kLastNumberedName - 1});
    if (!target && target.error().kind == fs::FsError::Kind::NoFreeName) {
        if (auto last = place->renamed(last_resort_name(place->name)))
            target = last->put(*made);
        else
            target = std::unexpected(last.error());
    }
    if (!target) return std::unexpected(io_error(target.error()));
    desktop_path = text::lossy_utf8(target->string());
    auto copy = place->renamed(target->filename().native());
    if (!copy) return std::unexpected(io_error(copy.error()));
    return std::optional<Destination>(std::move(*copy));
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

DesignerResult<Destination> task_place(const stdfs::path& workspaces, std::string_view task_id, const stdfs::path& below) {
    auto place = Destination::below(workspaces, safe_task_directory(task_id) / below);
    if (!place) return std::unexpected(io_error(place.error()));
    return std::move(*place);
}

DesignerResult<void> write_json_atomic(const Destination& target, const json_record::Json& value) {
    if (auto written = target.replace_with(json_record::dump_pretty(value), true); !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

DesignerResult<void> write_bytes_atomic(const Destination& target, std::string_view bytes) {
    if (bytes.empty()) return std::unexpected(EcommerceDesignerError::image("generated image is empty"));
    auto folder = target.make_folder();
    if (!folder) return std::unexpected(io_error(folder.error()));
    if (auto written = fs::write_atomic_at(folder->get(), target.path.parent_path(), target.name, bytes, ".part"); !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

DesignerResult<Destination> write_report(std::string_view task_id, const EcommerceDesignPreview& preview,
                                         std::string_view job_id, const std::vector<ValidatedDesignOutput>& outputs,
                                         const stdfs::path& workspaces) {
    auto place = task_place(workspaces, task_id, stdfs::path("report") / std::string(kReportFileName));
    if (!place) return std::unexpected(place.error());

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
    if (auto written = write_json_atomic(*place, first); !written) return std::unexpected(written.error());
    return place;
}

DesignerResult<void> copy_validated_outputs_to_directory(std::vector<ValidatedDesignOutput>& outputs,
                                                         const stdfs::path& output_directory,
                                                         const stdfs::path& destination) {
    std::error_code ec;
    stdfs::create_directories(destination, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));
    const stdfs::path output_dir = stdfs::canonical(output_directory, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));

    std::vector<Destination> made;
    std::vector<std::string> desktop_paths(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto copied = copy_one(outputs[i], output_dir, destination, desktop_paths[i]);
        if (!copied) {
            for (const Destination& copy : made) (void)copy.remove_file();
            for (auto& output : outputs) output.desktop_path.reset();
            return std::unexpected(std::move(copied.error()));
        }
        if (*copied) made.push_back(std::move(**copied));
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
