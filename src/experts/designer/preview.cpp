#include "experts/designer/preview.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "experts/designer/prompts.hpp"
#include "experts/designer/snapshot.hpp"

namespace nuvra {

using ecommerce_designer::DesignFactEvidence;
using ecommerce_designer::DesignFactSourceType;
using ecommerce_designer::DesignIntent;
using ecommerce_designer::DesignShot;
using ecommerce_designer::EcommerceDesignInput;
using ecommerce_designer::EcommerceDesignPreview;
using ecommerce_designer::ImageSetType;
using ecommerce_designer::NormalizedDesignInput;
using ecommerce_designer::PreviewEntry;

namespace ecommerce_designer {

namespace {

constexpr std::string_view kScopeRefused = "局部编辑范围未确认或底图不唯一，未开始生成";
constexpr std::string_view kMultiEditRefused =
    "multi-image edit requires whole_image scope and one ordered source/shot pair per output";

constexpr std::string_view kSupportedSizes[] = {"1024x1024", "1080x1440", "1440x1080", "1920x1080",
                                                "1080x1920", "1536x1024", "1024x1536", "1024x1792",
                                                "1792x1024", "1536x864",  "864x1536"};

constexpr std::array<std::string_view, 5> kMainImageRoles{"promotion", "selling-point", "detail", "scene",
                                                          "white-background"};
constexpr std::array<std::string_view, 5> kDetailImageRoles{"hero", "comparison", "craft-detail", "scene",
                                                            "spec-service"};

bool blank(std::string_view value) {
    return text::trim(value).empty();
}

bool shot_is_valid(const DesignShot& shot) {
    return !blank(shot.role) && !blank(shot.title) && !blank(shot.prompt) && !blank(shot.acceptance_criteria);
}

template <class Project>
bool all_distinct(const std::vector<DesignShot>& shots, Project project) {
    std::set<std::string_view> seen;
    for (const DesignShot& shot : shots)
        if (!seen.insert(project(shot)).second) return false;
    return true;
}

// Roles and prompts compared exactly, after trimming.
bool shots_fit(const std::vector<DesignShot>& shots, std::size_t count, bool distinct_prompts) {
    return shots.size() == count && all_distinct(shots, [](const DesignShot& s) -> std::string_view { return s.role; }) &&
           (!distinct_prompts || all_distinct(shots, [](const DesignShot& s) -> std::string_view { return s.prompt; })) &&
           std::all_of(shots.begin(), shots.end(), shot_is_valid);
}

struct SetPath {
    std::string_view skill_words;  // "main image" or "description image"
    std::string_view set_words;    // "main image" or "detail image"
    const std::array<std::string_view, 5>* roles;
};

DesignerResult<void> check_shot_plan(const std::vector<DesignShot>& shots, std::optional<ImageSetType> set_type,
                                     std::optional<std::uint8_t> requested_count, std::size_t count,
                                     DesignIntent intent, const SetPath* set_path) {
    if (set_path) {
        if (!set_type) return std::unexpected(invalid(fmt::format("{} skill requires set_type", set_path->skill_words)));
        if (*set_type == ImageSetType::Custom && !requested_count)
            return std::unexpected(
                invalid(fmt::format("custom {} set requires an explicit count", set_path->set_words)));
        if (!shots_fit(shots, count, true))
            return std::unexpected(
                invalid(fmt::format("{} skill requires one distinct valid shot per output", set_path->skill_words)));
        if (*set_type == ImageSetType::StandardFull) {
            bool ordered = count == 5;
            for (std::size_t i = 0; ordered && i < shots.size(); ++i) ordered = shots[i].role == (*set_path->roles)[i];
            if (!ordered)
                return std::unexpected(invalid(
                    fmt::format("standard_full {} set requires the ordered five-role contract", set_path->set_words)));
        }
        return {};
    }
    if (count > 1 && shots.empty()) return std::unexpected(invalid("multi-image production requires one shot per output"));
    if (!shots.empty() && !shots_fit(shots, count, intent != DesignIntent::ImageEdit))
        return std::unexpected(invalid("multi-image production requires one distinct valid shot per output"));
    if (set_type) return std::unexpected(invalid("set_type is only supported by product main or detail image skills"));
    return {};
}

// A JSON number, or text holding a decimal number; finite and not negative.
std::optional<double> read_price(const json_record::Json& value) {
    double price = 0.0;
    if (value.is_number()) {
        price = value.get<double>();
    } else if (value.is_string()) {
        const std::string_view text = text::trim(value.get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), price);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(price) || price < 0.0) return std::nullopt;
    return price;
}

const json_record::Json* member(const json_record::Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

DesignerResult<void> validate_fact_contract(const std::vector<DesignFactEvidence>& facts,
                                            const std::vector<DesignShot>& shots) {
    std::unordered_set<std::string_view> fact_ids;
    for (const DesignFactEvidence& fact : facts) {
        const bool provenance =
            fact.source_type == DesignFactSourceType::UserText
                ? !fact.source_image_key.has_value()
                : fact.source_image_key.has_value() && !blank(*fact.source_image_key);
        if (!fact_ids.insert(fact.id).second || blank(fact.id) || blank(fact.statement) || !provenance)
            return std::unexpected(invalid("factual_evidence must contain distinct facts with explicit valid provenance"));
    }
    std::unordered_set<std::string_view> referenced;
    for (const DesignShot& shot : shots) {
        std::unordered_set<std::string_view> named;
        for (const std::string& id : shot.fact_ids) {
            if (blank(id) || !named.insert(id).second || !fact_ids.contains(id))
                return std::unexpected(invalid("shot_plan fact_ids must be distinct references to factual_evidence"));
            referenced.insert(id);
        }
    }
    for (const DesignFactEvidence& fact : facts)
        if (fact.required_in_image && !referenced.contains(fact.id))
            return std::unexpected(invalid("every required_in_image fact must be referenced by at least one shot"));
    return {};
}

DesignerResult<CapabilityOffer> capability_offer(const json_record::Json& document, DesignIntent intent) {
    const std::string_view name = intent_name(intent);
    const auto unavailable = [&] { return std::unexpected(EcommerceDesignerError::capability_unavailable(std::string(name))); };
    if (!document.is_object()) return unavailable();
    const json_record::Json* items = member(document, "capabilities");
    if (!items || !items->is_array()) return unavailable();
    for (const json_record::Json& item : *items) {
        if (!item.is_object()) continue;
        const json_record::Json* item_intent = member(item, "intent");
        if (!item_intent || !item_intent->is_string() || item_intent->get_ref<const std::string&>() != name) continue;
        const json_record::Json* available = member(item, "available");
        if (available && available->is_boolean() && !available->get<bool>()) continue;

        // The first item left decides; there is no fall-back to a later one.
        const json_record::Json* version = member(item, "capability_version");
        if (!version) version = member(item, "capabilityVersion");
        const json_record::Json* price = member(item, "points_from");
        if (!price) price = member(item, "pointsFrom");
        if (!price) {
            for (const char* pointer : {"/estimate/points_from", "/pricing/points_from"}) {
                const json_record::Json::json_pointer at(pointer);
                if (item.contains(at)) {
                    price = &item.at(at);
                    break;
                }
            }
        }
        if (!version || !version->is_string() || blank(version->get_ref<const std::string&>()) || !price)
            return unavailable();
        const auto points = read_price(*price);
        if (!points) return unavailable();
        return CapabilityOffer{std::string(text::trim(version->get_ref<const std::string&>())), *points};
    }
    return unavailable();
}

std::vector<std::string> acceptance_criteria(const NormalizedDesignInput& input) {
    std::vector<std::string> lines{
        fmt::format("输出数量为 {} 张", input.count),
        fmt::format("请求尺寸为 {}，最终文件保留模型原始画幅", input.size),
        "每个结果均可解码，且不执行裁切、补边或重采样",
        "下载结果通过文件大小和 SHA256 校验",
        "正式结果与任务报告保存到当前任务工作区",
    };
    if (!input.shot_plan.empty()) {
        lines.push_back(fmt::format("套图在一次 Image-2 批量请求中按 {} 个独立职责生成，不拆分为逐张付费请求",
                                    input.shot_plan.size()));
        for (const DesignShot& shot : input.shot_plan)
            lines.push_back(fmt::format("{}：{}", shot.title, shot.acceptance_criteria));
    }
    return lines;
}

namespace {

// Checks the request and freezes it: every rule but the capability, with the sources snapshotted last.
DesignerResult<NormalizedDesignInput> normalize_input(const FileToolService& files, EcommerceDesignInput request,
                                                      std::string_view expert_id) {
    if (blank(expert_id)) return std::unexpected(invalid("expert_id is required"));

    std::optional<std::string> skill;
    if (request.skill_id && !blank(*request.skill_id)) {
        skill = std::string(text::trim(*request.skill_id));
        if (*skill != kPosterSkill && *skill != kProductImageSkill && *skill != kDescriptionImagesSkill)
            return std::unexpected(invalid("skill_id is not an installed visual skill"));
    }
    const bool product_skill = skill == kProductImageSkill;
    const bool description_skill = skill == kDescriptionImagesSkill;

    if (blank(request.prompt)) return std::unexpected(invalid("prompt must not be empty"));

    const std::optional<std::uint8_t> requested = request.count;
    const bool multi_edit = request.intent == DesignIntent::ImageEdit && requested && *requested >= 2;
    const std::size_t source_limit = multi_edit ? 32 : 3;
    if (request.source_paths.size() > source_limit)
        return std::unexpected(invalid(fmt::format("at most {} source images are supported", source_limit)));

    std::vector<std::string> keys;
    keys.reserve(request.source_image_keys.size());
    for (const std::string& key : request.source_image_keys) keys.emplace_back(text::trim(key));
    {
        std::set<std::string_view> distinct(keys.begin(), keys.end());
        const bool any_blank = std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.empty(); });
        if (keys.size() > source_limit || any_blank || distinct.size() != keys.size() ||
            (!keys.empty() && keys.size() != request.source_paths.size()))
            return std::unexpected(
                invalid("source_image_keys must contain one distinct validated key per selected source path"));
    }

    if (!request.intent) return std::unexpected(invalid("semantic router must provide an explicit image intent"));
    const DesignIntent intent = *request.intent;
    if (intent == DesignIntent::DetailImages && !description_skill)
        return std::unexpected(invalid("detail_images requires the description image skill"));

    if (request.edit_scope) {
        const std::string& scope = *request.edit_scope;
        const bool annotation = scope == "current_annotation" || scope == "history_annotation";
        const bool allowed = intent == DesignIntent::ImageEdit &&
                             (scope == "whole_image" ||
                              (annotation && requested == 1 && request.source_paths.size() == 1));
        if (!allowed) return std::unexpected(invalid(kScopeRefused));
    }
    if (description_skill && (intent == DesignIntent::ImageGenerate || intent == DesignIntent::MainImage))
        return std::unexpected(invalid("description image skill requires detail_images or image_edit intent"));

    // The output count.
    const auto at_least_one = [](std::uint8_t count) { return std::max<std::uint8_t>(count, 1); };
    std::uint8_t count = 1;
    switch (intent) {
        case DesignIntent::ImageGenerate: count = requested ? at_least_one(*requested) : 1; break;
        case DesignIntent::MainImage: count = requested ? at_least_one(*requested) : (product_skill ? 5 : 1); break;
        case DesignIntent::DetailImages: count = requested ? at_least_one(*requested) : 5; break;
        case DesignIntent::ImageEdit:
            if (request.source_paths.empty())
                return std::unexpected(invalid("this image route requires at least one source image"));
            if (requested == 0) return std::unexpected(invalid(kMultiEditRefused));
            count = requested.value_or(1);
            if (count >= 2 && (request.edit_scope != "whole_image" || request.source_paths.size() != count ||
                               keys.size() != count || request.shot_plan.size() != keys.size()))
                return std::unexpected(invalid(kMultiEditRefused));
            break;
    }

    std::vector<DesignShot> shots;
    shots.reserve(request.shot_plan.size());
    for (const DesignShot& shot : request.shot_plan) shots.push_back(normalize_shot(shot));
    std::vector<DesignFactEvidence> facts;
    facts.reserve(request.factual_evidence.size());
    for (const DesignFactEvidence& fact : request.factual_evidence) facts.push_back(normalize_fact(fact));
    if (auto contract = validate_fact_contract(facts, shots); !contract) return std::unexpected(std::move(contract.error()));

    static constexpr SetPath kMainSet{"main image", "main image", &kMainImageRoles};
    static constexpr SetPath kDetailSet{"description image", "detail image", &kDetailImageRoles};
    const SetPath* set_path = product_skill && intent == DesignIntent::MainImage         ? &kMainSet
                              : description_skill && intent == DesignIntent::DetailImages ? &kDetailSet
                                                                                          : nullptr;
    if (auto plan = check_shot_plan(shots, request.set_type, requested, count, intent, set_path); !plan)
        return std::unexpected(std::move(plan.error()));

    const std::string size =
        request.size.value_or(intent == DesignIntent::DetailImages ? "864x1536" : "1024x1024");
    if (std::find(std::begin(kSupportedSizes), std::end(kSupportedSizes), size) == std::end(kSupportedSizes))
        return std::unexpected(invalid("unsupported image size"));

    // Only now are files touched.
    std::vector<SourceImageSnapshot> sources;
    sources.reserve(request.source_paths.size());
    std::set<std::filesystem::path> seen;
    for (std::size_t i = 0; i < request.source_paths.size(); ++i) {
        auto canonical = files.resolve_existing(request.source_paths[i]);
        if (!canonical) return std::unexpected(EcommerceDesignerError::file(std::move(canonical.error())));
        if (!seen.insert(*canonical).second) return std::unexpected(invalid("duplicate source images are not allowed"));
        auto snapshot = snapshot_image(*canonical);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        if (!keys.empty()) snapshot->source_image_key = keys[i];
        sources.push_back(std::move(*snapshot));
    }

    std::optional<std::string> product_name;
    if (request.product_name && !blank(*request.product_name))
        product_name = std::string(text::trim(*request.product_name));
    return NormalizedDesignInput{{
        .set_type = set_path ? request.set_type : std::nullopt,
        .edit_scope = std::move(request.edit_scope),
        .skill_id = std::move(skill),
        .intent = intent,
        .sources = std::move(sources),
        .prompt = std::string(text::trim(request.prompt)),
        .count = count,
        .shot_plan = std::move(shots),
        .factual_evidence = std::move(facts),
        .size = size,
        .product_name = std::move(product_name),
        .save_to_desktop = request.save_to_desktop,
    }};
}

}  // namespace

}  // namespace ecommerce_designer

DesignerResult<EcommerceDesignPreview> EcommerceDesignerService::preview_for_expert(
    const FileToolService& files, const json_record::Json& capabilities, EcommerceDesignInput request,
    std::string_view expert_id) {
    using namespace ecommerce_designer;
    const std::int64_t now = clock::now_ms();
    const auto purged = previews.with_lock([now](PreviewMap& map) {
        std::erase_if(map, [now](const auto& entry) { return entry.second.preview.expires_at_ms < now; });
    });
    if (!purged) return std::unexpected(invalid(kPreviewLockPoisoned));

    auto input = normalize_input(files, std::move(request), expert_id);
    if (!input) return std::unexpected(std::move(input.error()));

    auto offer = capability_offer(capabilities, input->intent);
    if (!offer) return std::unexpected(std::move(offer.error()));

    const std::uint64_t sequence = DESIGN_SEQUENCE.fetch_add(1);
    const std::int64_t created_ms = clock::now_ms();
    auto fingerprint = input_fingerprint(*input, offer->version, offer->points_per_output);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    std::string task_id = fmt::format("design-{}-{}", created_ms, sequence);
    std::string preview_id = owned_preview_id(*fingerprint, expert_id, task_id);
    const std::int64_t expires_ms = created_ms > std::numeric_limits<std::int64_t>::max() - kPreviewLifetimeMs
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : created_ms + kPreviewLifetimeMs;

    std::vector<std::string> criteria = acceptance_criteria(*input);
    EcommerceDesignPreview preview{
        .preview_id = std::move(preview_id),
        .task_id = std::move(task_id),
        .expert_id = std::string(expert_id),
        .capability_version = offer->version,
        .estimated_points = round_points(static_cast<double>(input->count) * offer->points_per_output),
        .expires_at_ms = expires_ms,
        .input = std::move(*input),
        .steps = sop_steps(),
        .acceptance_criteria = std::move(criteria),
    };
    const auto stored = previews.with_lock([&](PreviewMap& map) {
        map.insert_or_assign(preview.preview_id, PreviewEntry{preview, *fingerprint, offer->points_per_output});
    });
    if (!stored) return std::unexpected(invalid(kPreviewLockPoisoned));
    return preview;
}

DesignerResult<EcommerceDesignPreview> EcommerceDesignerService::stored_preview(std::string_view preview_id) {
    auto found = previews.with_lock([&](PreviewMap& map) -> std::optional<EcommerceDesignPreview> {
        const auto entry = map.find(std::string(preview_id));
        if (entry == map.end()) return std::nullopt;
        return entry->second.preview;
    });
    if (!found) return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(ecommerce_designer::kPreviewLockPoisoned)));
    if (!*found) return std::unexpected(EcommerceDesignerError::preview_not_found());
    if ((*found)->expires_at_ms < clock::now_ms()) return std::unexpected(EcommerceDesignerError::preview_expired());
    return std::move(**found);
}

}  // namespace nuvra
