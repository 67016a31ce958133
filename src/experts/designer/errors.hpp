#pragma once

// The designer's process-wide state, and the one error type of every designer operation.
//
// `EcommerceDesignerService` holds the priced previews waiting for a run and the ids of the design tasks
// whose paid batch runs in this process now. Each collection sits behind its own lock, held only for one
// short operation on that collection and never together with the other. Neither is stored: a restart
// starts both empty.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "common/lock.hpp"
#include "experts/designer/records.hpp"
#include "files/file_tools.hpp"
#include "jobs/canvas_connector.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

class TaskStore;

class EcommerceDesignerError {
  public:
    // In the order of the display texts below.
    enum class Kind : std::uint8_t {
        InvalidArgument,        // "invalid design request: {}"
        PreviewNotFound,        // "design preview was not found"
        PreviewExpired,         // "design preview has expired"
        PreviewAlreadyRunning,  // "design preview is already running"
        SourceChanged,          // "source image changed after preview: {}" (the snapshot's path)
        CapabilityUnavailable,  // "canvas capability is unavailable: {}" (the intent's name)
        Cloud,                  // the cloud client error's own text
        Canvas,                 // the canvas connector error's own text
        File,                   // the file tool error's own text
        Store,                  // the task store error's own text
        Io,                     // "design file operation failed: {}" (the operating system's text)
        Image,                  // "invalid design image: {}"
        Cancelled,              // "design task was cancelled"
    };

    static EcommerceDesignerError invalid_argument(std::string message) {
        return {Kind::InvalidArgument, std::move(message)};
    }
    static EcommerceDesignerError preview_not_found() { return {Kind::PreviewNotFound, {}}; }
    static EcommerceDesignerError preview_expired() { return {Kind::PreviewExpired, {}}; }
    static EcommerceDesignerError preview_already_running() { return {Kind::PreviewAlreadyRunning, {}}; }
    static EcommerceDesignerError source_changed(std::string path) { return {Kind::SourceChanged, std::move(path)}; }
    static EcommerceDesignerError capability_unavailable(std::string intent) {
        return {Kind::CapabilityUnavailable, std::move(intent)};
    }
    static EcommerceDesignerError cloud(CloudClientError error);
    static EcommerceDesignerError canvas(CanvasConnectorError error);
    static EcommerceDesignerError file(FileToolError error);
    static EcommerceDesignerError store(TaskStoreError error);
    static EcommerceDesignerError io(std::error_code code) { return {Kind::Io, code.message()}; }
    // An input/output failure whose operating-system text is already at hand.
    static EcommerceDesignerError io_text(std::string message) { return {Kind::Io, std::move(message)}; }
    static EcommerceDesignerError image(std::string message) { return {Kind::Image, std::move(message)}; }
    static EcommerceDesignerError cancelled() { return {Kind::Cancelled, {}}; }

    Kind kind() const { return kind_; }
    // The message, path, intent or operating-system text the variant carries; for the wrapped errors,
    // their display text; empty for the variants without payload.
    const std::string& detail() const { return detail_; }
    // The wrapped error of Cloud, Canvas, File or Store; null for every other variant.
    const CloudClientError* cloud_error() const { return std::get_if<CloudClientError>(&wrapped_); }
    const CanvasConnectorError* canvas_error() const { return std::get_if<CanvasConnectorError>(&wrapped_); }
    const FileToolError* file_error() const { return std::get_if<FileToolError>(&wrapped_); }
    const TaskStoreError* store_error() const { return std::get_if<TaskStoreError>(&wrapped_); }

    // The text a designer command answers when it fails.
    std::string display() const;
    // The variant's name followed by its payload, for logs and test failures.
    std::string debug() const;

    bool operator==(const EcommerceDesignerError&) const = default;

  private:
    EcommerceDesignerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::variant<std::monostate, CloudClientError, CanvasConnectorError, FileToolError, TaskStoreError> wrapped_;
};

template <class T>
using DesignerResult = std::expected<T, EcommerceDesignerError>;

namespace ecommerce_designer {

struct EcommerceDesignerProfile;

// A codec's or a JSON writer's failure, as the designer's image error carrying its display text.
EcommerceDesignerError image_error(std::string_view display_text);
// A request the designer refuses, as InvalidArgument with the text.
EcommerceDesignerError invalid(std::string_view message);

// What the service keeps per preview.
struct PreviewEntry {
    EcommerceDesignPreview preview;
    std::string fingerprint;         // 64 lower-case hexadecimal digits
    double points_per_output = 0.0;  // as read from the capability document, not rounded
};

// The built-in visual expert, who is the designer: the owner of a request that names none.
inline constexpr std::string_view kDesignerExpertId = "visual";

inline constexpr std::string_view kPreviewLockPoisoned = "preview lock is poisoned";
inline constexpr std::string_view kRunLockPoisoned = "run lock is poisoned";
inline constexpr std::string_view kForeignTask = "persisted preview belongs to another task";

}  // namespace ecommerce_designer

class EcommerceDesignerService {
  public:
    using PreviewMap = std::unordered_map<std::string, ecommerce_designer::PreviewEntry>;
    using RunningSet = std::unordered_set<std::string>;

    EcommerceDesignerService() = default;
    EcommerceDesignerService(const EcommerceDesignerService&) = delete;
    EcommerceDesignerService& operator=(const EcommerceDesignerService&) = delete;

    // Validates a design request, snapshots its sources, prices it from the capability document and keeps
    // the frozen preview for 30 minutes. Blocks on file reads.
    DesignerResult<ecommerce_designer::EcommerceDesignPreview> preview_for_expert(
        const FileToolService& files, const json_record::Json& capabilities,
        ecommerce_designer::EcommerceDesignInput request, std::string_view expert_id);
    // A copy of a stored, unexpired preview.
    DesignerResult<ecommerce_designer::EcommerceDesignPreview> stored_preview(std::string_view preview_id);
    // Re-admits a preview the page kept, once it is unexpired, its id matches its frozen input and its
    // sources, resolved inside the authorized roots again, are byte-identical to their snapshots; returns
    // it unchanged. The owner's skill grant is the restore command's check.
    DesignerResult<ecommerce_designer::EcommerceDesignPreview> restore_preview(
        const FileToolService& files, ecommerce_designer::EcommerceDesignPreview preview);

    // The designer's fixed profile, and its seed into the task store at start-up.
    static ecommerce_designer::EcommerceDesignerProfile profile();
    static DesignerResult<void> seed_profile(const TaskStore& store);

    // The priced previews by preview id.
    Guarded<PreviewMap> previews;
    // The ids of the design tasks whose batch runs now; reached only through the run's guard.
    Guarded<RunningSet> running;
};

}  // namespace nuvra
