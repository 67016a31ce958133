#pragma once

// The image designer's records: the design request the page sends, the shots and product facts it plans,
// the frozen input a preview prices, the preview itself, the five standard steps, a validated output and
// the read-back of a completed design.
//
// Every record reads from an object (keys matched exactly, unknown keys ignored, except by a fact, which
// refuses them) or from an array of its values in field order, with the JSON reader's own messages.
// Written straight to text a record keeps its field order; turned into a JSON value its keys are sorted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experts/shot_plan_item.hpp"
#include "experts/visual/image_set_type.hpp"

namespace nuvra::ecommerce_designer {

using visual_agent::ImageSetType;

// What a design produces.
enum class DesignIntent : std::uint8_t { ImageGenerate, MainImage, DetailImages, ImageEdit };

// Where a product fact comes from: the user's words, or one of the source images.
enum class DesignFactSourceType : std::uint8_t { UserText, Attachment };

}  // namespace nuvra::ecommerce_designer

template <>
struct nuvra::json_record::EnumTraits<nuvra::ecommerce_designer::DesignIntent> {
    static constexpr std::array<std::string_view, 4> names{"image_generate", "main_image", "detail_images",
                                                           "image_edit"};
    static constexpr bool object_form = true;
};

template <>
struct nuvra::json_record::EnumTraits<nuvra::ecommerce_designer::DesignFactSourceType> {
    static constexpr std::array<std::string_view, 2> names{"user_text", "attachment"};
    static constexpr bool object_form = true;
};

namespace nuvra::ecommerce_designer {

// One planned image of a batch. The array form takes 4 or 5 values.
struct DesignShot {
    std::string role;
    std::string title;
    std::string prompt;
    std::string acceptance_criteria;
    std::vector<std::string> fact_ids;

    bool operator==(const DesignShot&) const = default;

    static constexpr std::string_view record_name = "DesignShot";
    static constexpr auto record_fields() { return experts::shot_plan_item_fields<DesignShot>(); }
};

// One product fact the images may state. Every key is required (`sourceImageKey` may be null) and any
// other key is refused.
struct DesignFactEvidence {
    std::string id;
    std::string statement;
    DesignFactSourceType source_type = DesignFactSourceType::UserText;
    std::optional<std::string> source_image_key;
    bool required_in_image = false;

    bool operator==(const DesignFactEvidence&) const = default;

    static constexpr std::string_view record_name = "DesignFactEvidence";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        using F = DesignFactEvidence;
        return std::tuple{field("id", &F::id), field("statement", &F::statement), field("sourceType", &F::source_type),
                          field("sourceImageKey", &F::source_image_key, json_record::required_key),
                          field("requiredInImage", &F::required_in_image)};
    }
};

// The request for one design, as the page sends it. The array form takes 13 or 14 values.
struct EcommerceDesignInput {
    std::optional<std::string> edit_scope;
    std::optional<std::string> owner_expert_id;
    std::optional<std::string> skill_id;
    std::optional<DesignIntent> intent;
    std::vector<std::string> source_paths;
    std::vector<std::string> source_image_keys;
    std::string prompt;
    std::optional<std::uint8_t> count;
    std::optional<ImageSetType> set_type;
    std::vector<DesignShot> shot_plan;
    std::vector<DesignFactEvidence> factual_evidence;
    std::optional<std::string> size;
    std::optional<std::string> product_name;
    bool save_to_desktop = false;

    bool operator==(const EcommerceDesignInput&) const = default;

    static constexpr std::string_view record_name = "EcommerceDesignInput";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using I = EcommerceDesignInput;
        return std::tuple{field("editScope", &I::edit_scope),
                          field("ownerExpertId", &I::owner_expert_id),
                          field("skillId", &I::skill_id),
                          field("intent", &I::intent),
                          field("sourcePaths", &I::source_paths),
                          field("sourceImageKeys", &I::source_image_keys, default_value),
                          field("prompt", &I::prompt),
                          field("count", &I::count),
                          field("setType", &I::set_type),
                          field("shotPlan", &I::shot_plan, default_value),
                          field("factualEvidence", &I::factual_evidence, default_value),
                          field("size", &I::size),
                          field("productName", &I::product_name),
                          field("saveToDesktop", &I::save_to_desktop, default_value)};
    }
};

// One source image pinned by its path, dimensions, size and content hash.
struct SourceImageSnapshot {
    std::optional<std::string> source_image_key;
    std::string path;
    std::string filename;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size_bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits

    bool operator==(const SourceImageSnapshot&) const = default;

    static constexpr std::string_view record_name = "SourceImageSnapshot";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = SourceImageSnapshot;
        return std::tuple{field("sourceImageKey", &S::source_image_key), field("path", &S::path),
                          field("filename", &S::filename),                field("width", &S::width),
                          field("height", &S::height),                    field("sizeBytes", &S::size_bytes),
                          field("sha256", &S::sha256)};
    }
};

// The request after the preview checked it, filled its defaults and snapshotted its sources: what a run
// produces and what its price was computed for. The fields and their reader; NormalizedDesignInput below
// adds the writer that leaves `setType` out when absent (the other absent values are written as null).
struct NormalizedDesignInputFields {
    std::optional<ImageSetType> set_type;
    std::optional<std::string> edit_scope;
    std::optional<std::string> skill_id;
    DesignIntent intent = DesignIntent::ImageGenerate;
    std::vector<SourceImageSnapshot> sources;
    std::string prompt;
    std::uint8_t count = 0;
    std::vector<DesignShot> shot_plan;
    std::vector<DesignFactEvidence> factual_evidence;
    std::string size;
    std::optional<std::string> product_name;
    bool save_to_desktop = false;

    bool operator==(const NormalizedDesignInputFields&) const = default;

    static constexpr std::string_view record_name = "NormalizedDesignInput";
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using N = NormalizedDesignInputFields;
        return std::tuple{field("setType", &N::set_type),
                          field("editScope", &N::edit_scope),
                          field("skillId", &N::skill_id),
                          field("intent", &N::intent),
                          field("sources", &N::sources),
                          field("prompt", &N::prompt),
                          field("count", &N::count),
                          field("shotPlan", &N::shot_plan, default_value),
                          field("factualEvidence", &N::factual_evidence, default_value),
                          field("size", &N::size),
                          field("productName", &N::product_name),
                          field("saveToDesktop", &N::save_to_desktop)};
    }
};

struct NormalizedDesignInput : NormalizedDesignInputFields {
    bool operator==(const NormalizedDesignInput&) const = default;
};

}  // namespace nuvra::ecommerce_designer

template <>
struct nuvra::json_record::Codec<nuvra::ecommerce_designer::NormalizedDesignInput> {
    using Fields = nuvra::ecommerce_designer::NormalizedDesignInputFields;
    static nuvra::ecommerce_designer::NormalizedDesignInput read(const Reader& r, const Node& n) {
        return {Codec<Fields>::read(r, n)};
    }
    static OrderedJson write(const nuvra::ecommerce_designer::NormalizedDesignInput& value) {
        OrderedJson out = Codec<Fields>::write(value);
        if (!value.set_type) out.erase("setType");
        return out;
    }
};

namespace nuvra::ecommerce_designer {

// One step of the designer's fixed work plan.
struct DesignSopStep {
    std::string id;
    std::string title;
    std::string description;

    bool operator==(const DesignSopStep&) const = default;

    static constexpr std::string_view record_name = "DesignSopStep";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("id", &DesignSopStep::id), field("title", &DesignSopStep::title),
                          field("description", &DesignSopStep::description)};
    }
};

// The priced, frozen offer the user confirms before a paid run.
struct EcommerceDesignPreview {
    std::string preview_id;
    std::string task_id;
    std::string expert_id;
    std::string capability_version;
    double estimated_points = 0.0;
    std::int64_t expires_at_ms = 0;
    NormalizedDesignInput input;
    std::vector<DesignSopStep> steps;
    std::vector<std::string> acceptance_criteria;

    bool operator==(const EcommerceDesignPreview&) const = default;

    static constexpr std::string_view record_name = "EcommerceDesignPreview";
    static constexpr auto record_fields() {
        using json_record::field;
        using P = EcommerceDesignPreview;
        return std::tuple{field("previewId", &P::preview_id),
                          field("taskId", &P::task_id),
                          field("expertId", &P::expert_id),
                          field("capabilityVersion", &P::capability_version),
                          field("estimatedPoints", &P::estimated_points),
                          field("expiresAtMs", &P::expires_at_ms),
                          field("input", &P::input),
                          field("steps", &P::steps),
                          field("acceptanceCriteria", &P::acceptance_criteria)};
    }
};

// One generated image that passed validation.
struct ValidatedDesignOutput {
    std::string path;
    std::string filename;
    std::string mime_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::optional<std::string> desktop_path;  // the verified copy on the desktop, when one was made

    bool operator==(const ValidatedDesignOutput&) const = default;

    static constexpr std::string_view record_name = "ValidatedDesignOutput";
    static constexpr auto record_fields() {
        using json_record::field;
        using O = ValidatedDesignOutput;
        return std::tuple{field("path", &O::path),          field("filename", &O::filename),
                          field("mimeType", &O::mime_type), field("width", &O::width),
                          field("height", &O::height),      field("sizeBytes", &O::size_bytes),
                          field("sha256", &O::sha256),      field("desktopPath", &O::desktop_path)};
    }
};

// What the page reads back of a completed design's report.
struct CompletedDesignHistory {
    std::string task_id;
    std::vector<ValidatedDesignOutput> outputs;
    std::vector<DesignShot> shot_plan;
    std::vector<DesignFactEvidence> factual_evidence;

    bool operator==(const CompletedDesignHistory&) const = default;

    static constexpr std::string_view record_name = "CompletedDesignHistory";
    static constexpr auto record_fields() {
        using json_record::field;
        using H = CompletedDesignHistory;
        return std::tuple{field("taskId", &H::task_id), field("outputs", &H::outputs),
                          field("shotPlan", &H::shot_plan),
                          field("factualEvidence", &H::factual_evidence, json_record::default_value)};
    }
};

// The name of an intent, as the capability document and the error texts use it.
std::string_view intent_name(DesignIntent intent);

// Copies with the leading and trailing white space (Unicode White_Space) of every text removed; list
// entries keep their number and order, a present key stays present even when it becomes empty.
DesignShot normalize_shot(const DesignShot& shot);
DesignFactEvidence normalize_fact(const DesignFactEvidence& fact);

}  // namespace nuvra::ecommerce_designer
