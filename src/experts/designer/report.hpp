#pragma once

// The finished design's report file, the designer's atomic file writers, the verified copy of the images
// to a destination such as the desktop, and the read-back of a completed design.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"
#include "files/file_tools.hpp"

namespace nuvra {
class FileToolService;
class TaskStore;
}  // namespace nuvra

namespace nuvra::ecommerce_designer {

inline constexpr std::string_view kReportFileName = "ecommerce-design-report.json";

// The record of a finished design; its text form is the run's reply and the completion's payload.
struct EcommerceDesignReport {
    std::string task_id;
    std::string job_id;
    std::string status;
    DesignIntent intent = DesignIntent::ImageGenerate;
    std::string capability_version;
    double estimated_points = 0.0;  // written as null when not finite
    std::vector<DesignShot> shot_plan;
    std::vector<DesignFactEvidence> factual_evidence;
    std::vector<std::string> source_image_keys;
    std::vector<ValidatedDesignOutput> outputs;
    bool acceptance_passed = true;
    std::string report_path;
    std::int64_t completed_at_ms = 0;

    bool operator==(const EcommerceDesignReport&) const = default;

    static constexpr std::string_view record_name = "EcommerceDesignReport";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = EcommerceDesignReport;
        return std::tuple{field("taskId", &R::task_id),
                          field("jobId", &R::job_id),
                          field("status", &R::status),
                          field("intent", &R::intent),
                          field("capabilityVersion", &R::capability_version),
                          field("estimatedPoints", &R::estimated_points),
                          field("shotPlan", &R::shot_plan),
                          field("factualEvidence", &R::factual_evidence),
                          field("sourceImageKeys", &R::source_image_keys),
                          field("outputs", &R::outputs),
                          field("acceptancePassed", &R::acceptance_passed),
                          field("reportPath", &R::report_path),
                          field("completedAtMs", &R::completed_at_ms)};
    }
};

// A task id as a directory name: the canvas connector's file-name fold; "task" for "", "." and "..".
std::string safe_task_directory(std::string_view task_id);
std::filesystem::path task_directory(const std::filesystem::path& workspaces, std::string_view task_id);

// `below` (plain names) inside the task's folder of `workspaces`, reached below the workspaces: where
// every file of a design task is written.
DesignerResult<Destination> task_place(const std::filesystem::path& workspaces, std::string_view task_id,
                                       const std::filesystem::path& below);

// Two-space indented JSON through a fresh "<name>.XXXXXX.tmp" beside the target (its folder made where
// missing), flushed and renamed over the target, all below the target's folder.
DesignerResult<void> write_json_atomic(const Destination& target, const json_record::Json& value);
// Image bytes through a fresh "<name>.XXXXXX.part"; empty bytes are refused before any file is touched.
DesignerResult<void> write_bytes_atomic(const Destination& target, std::string_view bytes);

// The report's first form (with `skillId`, without `reportPath` and `completedAtMs`); answers its place.
DesignerResult<Destination> write_report(std::string_view task_id, const EcommerceDesignPreview& preview,
                                         std::string_view job_id, const std::vector<ValidatedDesignOutput>& outputs,
                                         const std::filesystem::path& workspaces);

// Copies each output from the task's `output` directory into `destination` (reached below it) under a
// free name, verified by size and SHA-256, and sets its `desktopPath`. A name taken meanwhile moves the
// copy to the next free one; nothing is ever overwritten. A failure removes this call's copies and clears
// every `desktopPath`.
DesignerResult<void> copy_validated_outputs_to_directory(std::vector<ValidatedDesignOutput>& outputs,
                                                         const std::filesystem::path& output_directory,
                                                         const std::filesystem::path& destination);

// The outputs and plan of a completed design task, read back from its report file.
DesignerResult<CompletedDesignHistory> completed_design_history(std::string_view task_id, const TaskStore& store,
                                                                const FileToolService& files,
                                                                const std::filesystem::path& workspaces);

}  // namespace nuvra::ecommerce_designer
