#include "experts/designer/batch.hpp"

#include <algorithm>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_media.hpp"
#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "experts/designer/delivery.hpp"
#include "experts/designer/localized_edit.hpp"
#include "experts/designer/prompts.hpp"
#include "experts/designer/snapshot.hpp"
#include "experts/designer/validation.hpp"
#include "files/file_tools.hpp"
#include "jobs/canvas_connector.hpp"
#include "store/task_engine.hpp"
#include "store/task_plan.hpp"
#include "store/task_store_error.hpp"

namespace nuvra::ecommerce_designer {

namespace stdfs = std::filesystem;
using json_record::Json;

namespace {

constexpr std::string_view kPosterSkill = "nuvra.visual.poster";
constexpr std::string_view kImageModel = "gpt-image-2";
constexpr std::string_view kNoDesktop = "无法获取系统桌面目录，未创建桌面副本";

DesignerResult<void> store_result(StoreResult<void> done) {
    if (!done) return std::unexpected(EcommerceDesignerError::store(std::move(done.error())));
    return {};
}

DesignerResult<StoredTask> read_task(const TaskStore& store, std::string_view task_id) {
    auto task = task_engine::task(store, task_id);
    if (!task) return std::unexpected(EcommerceDesignerError::store(std::move(task.error())));
    return std::move(*task);
}

std::optional<Json> parse_checkpoint(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = json_record::parse_external(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Moves the task's steps and progress. Progress never goes below what the task already stored, and a
// step resumed after a reopening or a restart (queued again) is started before it is finished, so a
// resumed stage always completes.
class StepWriter {
  public:
    StepWriter(const TaskStore& store, std::string task_id, std::uint8_t stored_progress)
        : store_(store), task_id_(std::move(task_id)), progress_(stored_progress) {}

    DesignerResult<void> load_steps() {
        auto plan = task_engine::task_plan(store_, task_id_);
        if (!plan) return std::unexpected(EcommerceDesignerError::store(std::move(plan.error())));
        steps_ = std::move(plan->steps);
        return {};
    }

    TaskStatus status(std::string_view step) const {
        const std::string id = step_id(task_id_, step);
        for (const auto& s : steps_)
            if (s.id == id) return s.status;
        return TaskStatus::Queued;
    }

    DesignerResult<void> start(std::string_view step, std::uint8_t progress) {
        if (status(step) != TaskStatus::Running)
            if (auto moved = move(step, TaskStatus::Running); !moved) return moved;
        return write_progress(progress, std::nullopt);
    }

    // A step that an interrupted attempt already finished stays as it is.
    DesignerResult<void> finish(std::string_view step, std::uint8_t progress) {
        if (status(step) == TaskStatus::Queued)
            if (auto moved = move(step, TaskStatus::Running); !moved) return moved;
        if (status(step) != TaskStatus::Completed)
            if (auto moved = move(step, TaskStatus::Completed); !moved) return moved;
        return write_progress(progress, std::nullopt);
    }

    DesignerResult<void> write_progress(std::uint8_t progress, std::optional<Json> checkpoint) {
        progress_ = std::max(progress_, progress);
        return store_result(task_engine::update_task_progress(store_, task_id_, progress_, checkpoint));
    }

  private:
    DesignerResult<void> move(std::string_view step, TaskStatus to) {
        const std::string id = step_id(task_id_, step);
        if (auto moved = store_result(task_engine::transition_step(store_, task_id_, id, to, "{}")); !moved)
            return moved;
        for (auto& s : steps_)
            if (s.id == id) s.status = to;
        return {};
    }

    const TaskStore& store_;
    std::string task_id_;
    std::uint8_t progress_;
    std::vector<TaskStepState> steps_;
};

// A stage without work of its own: started and finished unless an earlier attempt got past it; a step left
// unfinished by that attempt is finished now.
DesignerResult<void> marker_stage(StepWriter& steps, std::uint8_t p, std::string_view step, std::uint8_t started_at,
                                  std::uint8_t finished_at) {
    if (p < finished_at) {
        if (auto started = steps.start(step, started_at); !started) return started;
        return steps.finish(step, finished_at);
    }
    if (steps.status(step) != TaskStatus::Completed) return steps.finish(step, finished_at);
    return {};
}

DesignerResult<void> check_not_cancelled(const TaskStore& store, std::string_view task_id) {
    auto task = read_task(store, task_id);
    if (!task) return std::unexpected(std::move(task.error()));
    if (task->status == TaskStatus::Cancelled) return std::unexpected(EcommerceDesignerError::cancelled());
    return {};
}

Json checkpoint(const EcommerceDesignPreview& preview, const std::vector<std::string>& asset_ids,
                const std::optional<PreparedLocalizedEdit>& edit, std::optional<std::uint32_t> outputs) {
    Json value{{"executionBackend", outputs ? "direct_image_2_batch" : "direct_image_2"},
               {"descriptionPreview", json_record::to_value(preview)},
               {"referenceAssetIds", asset_ids},
               {"localizedEditRegion", edit ? edit->region.to_json() : Json(nullptr)}};
    if (outputs) {
        value["completedOutputs"] = *outputs;
        value["totalOutputs"] = *outputs;
    }
    return value;
}

DesignerResult<std::vector<DocumentImageResult>> generate(const CloudClient& cloud, const ImageGenerationRequest& request) {
    auto images = cloud.generate_image(request);
    if (!images) return std::unexpected(EcommerceDesignerError::cloud(std::move(images.error())));
    return std::move(*images);
}

DesignerResult<void> store_image(const CloudClient& cloud, const DocumentImageResult& image, const Destination& place,
                                 const std::optional<PreparedLocalizedEdit>& edit) {
    auto bytes = cloud.download_document_image(image.url, cloud_media::kDocumentImageMaxBytes);
    if (!bytes) return std::unexpected(EcommerceDesignerError::cloud(std::move(bytes.error())));
    if (edit) return write_localized_edit_output(place, *bytes, *edit);
    return write_bytes_atomic(place, *bytes);
}

}  // namespace

std::string_view intent_label(DesignIntent intent) {
    switch (intent) {
        case DesignIntent::ImageGenerate: return "图片生成";
        case DesignIntent::MainImage: return "商品主图";
        case DesignIntent::DetailImages: return "商品详情图";
        case DesignIntent::ImageEdit: return "商品图片编辑";
    }
    return "图片生成";
}

std::string output_filename_prefix(const NormalizedDesignInput& input) {
    if (input.skill_id == kPosterSkill) return "海报";
    return std::string(intent_label(input.intent));
}

std::string step_id(std::string_view task_id, std::string_view step) { return text::fill("{}-{}", task_id, step); }

std::uint32_t output_count(const NormalizedDesignInput& input) {
    if (!input.shot_plan.empty()) return static_cast<std::uint32_t>(input.shot_plan.size());
    return input.count == 0 ? 1 : input.count;
}

DesignerResult<EcommerceDesignReport> execute_direct_image_batch(const EcommerceDesignPreview& preview,
                                                                 const DesignServices& services) {
    const TaskStore& store = services.store;
    const std::string& task_id = preview.task_id;
    const NormalizedDesignInput& input = preview.input;

    // Opening.
    auto first = read_task(store, task_id);
    if (!first) return std::unexpected(std::move(first.error()));
    const std::uint8_t p = first->progress;
    const std::optional<Json> stored_checkpoint = parse_checkpoint(first->checkpoint_json);
    if (first->status == TaskStatus::Failed)
        if (auto reopened = store_result(task_engine::reopen_failed_interactive_task(store, task_id)); !reopened)
            return std::unexpected(std::move(reopened.error()));
    auto current = read_task(store, task_id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (current->status == TaskStatus::Queued) {
        const std::string_view payload = input.skill_id == kPosterSkill ? R"({"source":"poster_batch_skill"})"
                                                                        : R"({"source":"description_image_skill"})";
        if (auto started = store_result(task_engine::start_interactive_task(store, task_id, payload)); !started)
            return std::unexpected(std::move(started.error()));
    } else if (current->status != TaskStatus::Running) {
        return std::unexpected(EcommerceDesignerError::invalid_argument(
            text::fill("description image task cannot run from {}", task_status_name(current->status))));
    }
    StepWriter steps(store, task_id, std::max(p, current->progress));
    if (auto loaded = steps.load_steps(); !loaded) return std::unexpected(std::move(loaded.error()));

    // Every file of the task is written below the workspaces, never by a path.
    const stdfs::path& workspaces = services.canvas.workspaces_dir();
    auto output_place = task_place(workspaces, task_id, "output");
    if (!output_place) return std::unexpected(std::move(output_place.error()));
    if (auto made = output_place->make_as_folder(); !made)
        return std::unexpected(EcommerceDesignerError::io(made.error().code));
    const stdfs::path& output_dir = output_place->path;

    std::optional<PreparedLocalizedEdit> edit;
    if (input.edit_scope == "current_annotation" || input.edit_scope == "history_annotation") {
        auto reference = task_place(workspaces, task_id, "input/localized-edit-region.png");
        if (!reference) return std::unexpected(std::move(reference.error()));
        auto prepared = prepare_localized_edit(input, *reference, services.files);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        edit = std::move(*prepared);
    }

    std::vector<std::string> asset_ids;
    bool has_region_key = false;
    if (stored_checkpoint && stored_checkpoint->is_object()) {
        if (auto ids = stored_checkpoint->find("referenceAssetIds"); ids != stored_checkpoint->end() && ids->is_array())
            for (const Json& id : *ids)
                if (id.is_string()) asset_ids.push_back(id.get<std::string>());
        has_region_key = stored_checkpoint->contains("localizedEditRegion");
    }

    // Stage "inspect-upload".
    const bool uploaded = p >= 20 && asset_ids.size() == input.sources.size() && (!edit || has_region_key);
    if (!uploaded) {
        if (auto started = steps.start("inspect-upload", 5); !started) return std::unexpected(std::move(started.error()));
        asset_ids.clear();
        for (std::size_t i = 0; i < input.sources.size(); ++i) {
            const SourceImageSnapshot& source = input.sources[i];
            auto resolved = services.files.resolve_existing(stdfs::path(source.path));
            if (!resolved) return std::unexpected(EcommerceDesignerError::file(std::move(resolved.error())));
            if (auto same = verify_source_snapshot(source, *resolved); !same) return std::unexpected(std::move(same.error()));
            const stdfs::path file = edit && i == 0 ? edit->reference_path : *resolved;
            auto asset = services.canvas.upload(services.token, file, "image");
            if (!asset) return std::unexpected(EcommerceDesignerError::canvas(std::move(asset.error())));
            asset_ids.push_back(asset->asset_id);
        }
        if (auto finished = steps.finish("inspect-upload", 20); !finished) return std::unexpected(std::move(finished.error()));
    }
    if (auto saved = steps.write_progress(22, checkpoint(preview, asset_ids, edit, std::nullopt)); !saved)
        return std::unexpected(std::move(saved.error()));

    // Stage "create-job": a marker.
    if (auto marked = marker_stage(steps, p, "create-job", 25, 30); !marked) return std::unexpected(std::move(marked.error()));

    // Stage "wait-job": the paid request or requests, the downloads.
    if (p < 32)
        if (auto started = steps.start("wait-job", 32); !started) return std::unexpected(std::move(started.error()));
    const std::uint32_t n = output_count(input);
    if (auto live = check_not_cancelled(store, task_id); !live) return std::unexpected(std::move(live.error()));
    const NormalizedDesignInput provider = provider_input_for_localized_edit(input, edit ? &*edit : nullptr);
    const std::string prefix = output_filename_prefix(input);
    std::vector<stdfs::path> paths;
    const auto store_output = [&](const DocumentImageResult& image, std::size_t k) -> DesignerResult<void> {
        auto place = output_place->inside(text::fill("{}-{}.png", prefix, std::to_string(k)));
        if (!place) return std::unexpected(EcommerceDesignerError::io(place.error().code));
        paths.push_back(place->path);
        return store_image(services.cloud, image, *place, edit);
    };

    if (input.intent == DesignIntent::ImageEdit && n >= 2) {
        for (std::uint32_t k = 1; k <= n; ++k) {
            if (auto live = check_not_cancelled(store, task_id); !live) return std::unexpected(std::move(live.error()));
            auto selected = selected_edit_input(provider, k - 1);
            if (!selected) return std::unexpected(std::move(selected.error()));
            auto prompt = batch_image_prompt(*selected);
            if (!prompt) return std::unexpected(std::move(prompt.error()));
            auto shots = build_shot_prompts(*selected);
            if (!shots) return std::unexpected(std::move(shots.error()));
            if (k > asset_ids.size())
                return std::unexpected(EcommerceDesignerError::invalid_argument("selected edit source/shot mapping is incomplete"));
            ImageGenerationRequest request;
            request.model = std::string(kImageModel);
            request.prompt = std::move(*prompt);
            request.size = selected->size;
            request.n = 1;
            request.intent = "image_edit";
            request.reference_asset_ids = {asset_ids[k - 1]};
            request.shot_prompts = std::move(*shots);
            request.task_id = text::fill("{}:image-edit-{}", task_id, std::to_string(k));
            auto images = generate(services.cloud, request);
            if (!images) return std::unexpected(std::move(images.error()));
            // A task cancelled while its request was out keeps none of the pictures.
            if (auto live = check_not_cancelled(store, task_id); !live) return std::unexpected(std::move(live.error()));
            if (images->size() != 1)
                return std::unexpected(EcommerceDesignerError::image(text::fill("第 {} 张返工未返回唯一结果", std::to_string(k))));
            if (auto stored = store_output(images->front(), k); !stored)
                return std::unexpected(std::move(stored.error()));
        }
    } else {
        auto prompt = batch_image_prompt(provider);
        if (!prompt) return std::unexpected(std::move(prompt.error()));
        auto shots = build_shot_prompts(provider);
        if (!shots) return std::unexpected(std::move(shots.error()));
        ImageGenerationRequest request;
        request.model = std::string(kImageModel);
        request.prompt = std::move(*prompt);
        request.size = input.size;
        request.n = static_cast<std::uint8_t>(n);
        request.intent = asset_ids.empty() ? "image_generate" : "image_edit";
        request.reference_asset_ids = asset_ids;
        request.shot_prompts = std::move(*shots);
        request.task_id = text::fill("{}:image-batch", task_id);
        auto images = generate(services.cloud, request);
        if (!images) return std::unexpected(std::move(images.error()));
        if (auto live = check_not_cancelled(store, task_id); !live) return std::unexpected(std::move(live.error()));
        if (images->size() != n)
            return std::unexpected(EcommerceDesignerError::image(
                text::fill("批量图片接口返回 {} 张，预期 {} 张", std::to_string(images->size()), std::to_string(n))));
        for (std::size_t k = 1; k <= images->size(); ++k) {
            if (auto stored = store_output((*images)[k - 1], k); !stored)
                return std::unexpected(std::move(stored.error()));
        }
    }
    if (auto saved = steps.write_progress(75, checkpoint(preview, asset_ids, edit, n)); !saved)
        return std::unexpected(std::move(saved.error()));
    if (p < 75 || steps.status("wait-job") != TaskStatus::Completed)
        if (auto finished = steps.finish("wait-job", 75); !finished) return std::unexpected(std::move(finished.error()));

    // Stage "download-results": a marker.
    if (auto marked = marker_stage(steps, p, "download-results", 78, 90); !marked)
        return std::unexpected(std::move(marked.error()));

    // Stage "validate-report".
    if (p < 92)
        if (auto started = steps.start("validate-report", 92); !started) return std::unexpected(std::move(started.error()));
    auto outputs = validate_outputs(input, paths);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (edit)
        for (const auto& path : paths)
            if (auto kept = validate_localized_edit_preservation(path, *edit); !kept) return std::unexpected(std::move(kept.error()));
    if (input.save_to_desktop) {
        if (!services.desktop) return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kNoDesktop)));
        if (auto copied = copy_validated_outputs_to_directory(*outputs, output_dir, *services.desktop); !copied)
            return std::unexpected(std::move(copied.error()));
    }
    const std::string job_id = text::fill("direct-image-batch:{}", task_id);
    auto report_place = write_report(task_id, preview, job_id, *outputs, workspaces);
    if (!report_place) return std::unexpected(std::move(report_place.error()));

    EcommerceDesignReport report;
    report.task_id = task_id;
    report.job_id = job_id;
    report.status = "completed";
    report.intent = input.intent;
    report.capability_version = preview.capability_version;
    report.estimated_points = preview.estimated_points;
    report.shot_plan = input.shot_plan;
    report.factual_evidence = input.factual_evidence;
    for (const auto& source : input.sources)
        if (source.source_image_key) report.source_image_keys.push_back(*source.source_image_key);
    report.outputs = std::move(*outputs);
    report.acceptance_passed = true;
    report.report_path = text::lossy_utf8(report_place->path.string());
    report.completed_at_ms = clock::now_ms();
    if (auto written = write_json_atomic(*report_place, json_record::to_value(report)); !written)
        return std::unexpected(std::move(written.error()));

    if (auto finished = steps.finish("validate-report", 99); !finished) return std::unexpected(std::move(finished.error()));
    // The task completes and its pictures are delivered into its conversation in one write: whoever
    // drives the turn by now, or none, they reach it once.
    auto delivered = complete_and_deliver(store, task_id, report);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    if (*delivered && services.delivered) services.delivered(**delivered);
    return report;
}

}  // namespace nuvra::ecommerce_designer
