#pragma once

// The edit plan of an image-edit decision: which images to change and what to change in each. The model
// names targets and changes only; the core builds the executable task from the plan and the frozen records
// of the chosen images. All three records refuse keys they do not list, need every key (a nullable one
// too) and take the array form with exactly their number of values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experts/visual/errors.hpp"

namespace nuvra::visual_agent::edit_plan {

enum class EditMode : std::uint8_t {
    Incremental,  // only the stated change; the rest of the image stays
    Replace,      // the image may be designed anew
};

enum class EditRegion : std::uint8_t { WholeImage, Annotation };

}  // namespace nuvra::visual_agent::edit_plan

template <>
struct nuvra::json_record::EnumTraits<nuvra::visual_agent::edit_plan::EditMode> {
    static constexpr std::array<std::string_view, 2> names{"incremental", "replace"};
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::visual_agent::edit_plan::EditRegion> {
    static constexpr std::array<std::string_view, 2> names{"whole_image", "annotation"};
};

namespace nuvra::visual_agent::edit_plan {

// A fact the edit adds: from the user's words (no source image) or shown by a usable image attachment.
struct NewImageFact {
    std::string statement;
    std::optional<std::string> source_image_key;

    bool operator==(const NewImageFact&) const = default;

    static constexpr std::string_view record_name = "NewImageFact";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("statement", &NewImageFact::statement),
                          field("sourceImageKey", &NewImageFact::source_image_key, json_record::required_key)};
    }
};

// One image to edit, in output order.
struct VisualEditTarget {
    std::string source_image_key;
    std::string instruction;
    std::vector<std::string> remove_fact_ids;  // facts of the chosen image this edit revokes
    std::vector<NewImageFact> new_facts;

    bool operator==(const VisualEditTarget&) const = default;

    static constexpr std::string_view record_name = "VisualEditTarget";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        using T = VisualEditTarget;
        return std::tuple{field("sourceImageKey", &T::source_image_key), field("instruction", &T::instruction),
                          field("removeFactIds", &T::remove_fact_ids), field("newFacts", &T::new_facts)};
    }
};

struct VisualEditPlan {
    EditMode mode = EditMode::Incremental;
    EditRegion region = EditRegion::WholeImage;
    std::vector<VisualEditTarget> targets;

    bool operator==(const VisualEditPlan&) const = default;

    static constexpr std::string_view record_name = "VisualEditPlan";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        using P = VisualEditPlan;
        return std::tuple{field("mode", &P::mode), field("region", &P::region), field("targets", &P::targets)};
    }
};

}  // namespace nuvra::visual_agent::edit_plan

namespace nuvra::visual_agent {
struct VisualAgentRequest;
struct VisualNormalizedRequest;
}  // namespace nuvra::visual_agent

namespace nuvra::visual_agent::edit_plan {

// Rebuilds a ready image edit's task from its plan and the frozen records of the chosen images in the
// request's completed tasks: count, sources, one shot item per target with the facts carried over
// (renumbered "edit-{target}-fact-{k}", revoked ones left out and named) and the new ones, the target
// task and revision, the scope, mode and size. Refused plans change nothing.
VisualResult<void> resolve(VisualNormalizedRequest& request, const VisualAgentRequest& turn);

}  // namespace nuvra::visual_agent::edit_plan
