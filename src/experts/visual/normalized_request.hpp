#pragma once

// The normalized task order a visual decision carries: what the turn produces and from what, one shot
// item per output image and the product facts those images may show. Read from an object (unknown keys
// skipped, except in a fact) or by position; written with every key, absent values as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experts/shot_plan_item.hpp"
#include "experts/visual/edit_plan.hpp"
#include "experts/visual/image_set_type.hpp"

namespace nuvra::visual_agent {

// Which images of an earlier set a run revises.
enum class RevisionScope : std::uint8_t { SingleImage, SelectedImages, FullSet };

}  // namespace nuvra::visual_agent

template <>
struct nuvra::json_record::EnumTraits<nuvra::visual_agent::RevisionScope> {
    static constexpr std::array<std::string_view, 3> names{"single_image", "selected_images", "full_set"};
    static constexpr bool object_form = true;
};

namespace nuvra::visual_agent {

// One output image. The array form takes 4 or 5 values.
struct VisualShotPlanItem {
    std::string role;  // unique within the plan
    std::string title;
    std::string prompt;
    std::string acceptance_criteria;
    std::vector<std::string> fact_ids;  // the facts this image must show

    bool operator==(const VisualShotPlanItem&) const = default;

    static constexpr std::string_view record_name = "VisualShotPlanItem";
    static constexpr auto record_fields() { return experts::shot_plan_item_fields<VisualShotPlanItem>(); }
};

// One product fact. Every key is required (`sourceImageKey` may be null) and other keys are refused.
struct VisualFactEvidence {
    std::string id;
    std::string statement;
    std::string source_type;  // "user_text" or "attachment"
    std::optional<std::string> source_image_key;
    bool required_in_image = false;

    bool operator==(const VisualFactEvidence&) const = default;

    static constexpr std::string_view record_name = "VisualFactEvidence";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        using F = VisualFactEvidence;
        return std::tuple{field("id", &F::id), field("statement", &F::statement), field("sourceType", &F::source_type),
                          field("sourceImageKey", &F::source_image_key, json_record::required_key),
                          field("requiredInImage", &F::required_in_image)};
    }
};

// Every key may be missing. In the array form the edit fields, the lists and the flags may be cut off,
// the other optional values may not: 26 to 29 values read.
struct VisualNormalizedRequest {
    std::optional<std::string> operation;
    std::optional<visual_agent::edit_plan::VisualEditPlan> edit_plan;
    // The execution fields of an image edit, filled by the core from the edit plan.
    std::optional<std::string> edit_mode;
    std::optional<std::string> edit_scope;
    std::optional<bool> preserve_existing_text;
    std::optional<std::string> target_task_id;
    std::optional<std::string> target_resource_key;
    std::optional<std::string> parent_revision_id;
    std::optional<std::string> visual_skill_id;
    std::optional<std::string> prompt;
    std::optional<std::uint8_t> count;
    std::optional<ImageSetType> set_type;
    std::optional<RevisionScope> revision_scope;
    std::vector<std::string> source_image_keys;
    std::vector<VisualFactEvidence> factual_evidence;
    std::vector<VisualShotPlanItem> shot_plan;
    std::optional<std::string> size;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> resolution;
    std::optional<std::uint8_t> duration;  // seconds
    std::optional<std::string> product_name;
    std::optional<std::string> video_url;
    std::optional<std::string> source_video_name;
    std::vector<std::string> office_formats;
    bool save_to_desktop = false;
    std::optional<std::string> document_title;
    std::vector<std::string> delete_target_keys;
    bool needs_file_inventory = false;
    bool delete_no_matches = false;

    // Set when the core rebuilt this request from an edit plan; no JSON key, never read or written.
    bool edit_plan_resolved = false;

    bool operator==(const VisualNormalizedRequest&) const = default;

    static constexpr std::string_view record_name = "VisualNormalizedRequest";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using N = VisualNormalizedRequest;
        return std::tuple{field("operation", &N::operation),
                          field("editPlan", &N::edit_plan, default_value),
                          field("editMode", &N::edit_mode, default_value),
                          field("editScope", &N::edit_scope, default_value),
                          field("preserveExistingText", &N::preserve_existing_text, default_value),
                          field("targetTaskId", &N::target_task_id, default_value),
                          field("targetResourceKey", &N::target_resource_key, default_value),
                          field("parentRevisionId", &N::parent_revision_id, default_value),
                          field("visualSkillId", &N::visual_skill_id),
                          field("prompt", &N::prompt),
                          field("count", &N::count),
                          field("setType", &N::set_type),
                          field("revisionScope", &N::revision_scope),
                          field("sourceImageKeys", &N::source_image_keys, default_value),
                          field("factualEvidence", &N::factual_evidence, default_value),
                          field("shotPlan", &N::shot_plan, default_value),
                          field("size", &N::size),
                          field("aspectRatio", &N::aspect_ratio),
                          field("resolution", &N::resolution),
                          field("duration", &N::duration),
                          field("productName", &N::product_name),
                          field("videoUrl", &N::video_url),
                          field("sourceVideoName", &N::source_video_name),
                          field("officeFormats", &N::office_formats, default_value),
                          field("saveToDesktop", &N::save_to_desktop, default_value),
                          field("documentTitle", &N::document_title),
                          field("deleteTargetKeys", &N::delete_target_keys, default_value),
                          field("needsFileInventory", &N::needs_file_inventory, default_value),
                          field("deleteNoMatches", &N::delete_no_matches, default_value)};
    }
};

}  // namespace nuvra::visual_agent
