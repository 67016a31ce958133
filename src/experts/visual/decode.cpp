#include "experts/visual/decode.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "experts/routing/router.hpp"
#include "experts/visual/router.hpp"
#include "experts/visual/validation.hpp"

namespace nuvra::visual_agent {
namespace {

using json_record::Json;

constexpr std::string_view kMissingFactKey =
    "商品事实第 {} 项缺少必需字段 {}，需要 Kavro 根据原始请求重新输出完整事实对象";
constexpr std::string_view kEditTaskFilled =
    "image_edit 只提交 editPlan 修改要求；不要填写旧 count/版本/来源列表/shotPlan/factualEvidence 任务单，程序会从所选图片记录生成。";

VisualAgentError invalid(std::string detail) { return VisualAgentError::invalid_output(std::move(detail)); }

// The first key of the first fact that lacks one, named in the refusal; a fact that is no object lacks `id`.
VisualResult<void> check_fact_keys(const Json& value) {
    static const Json::json_pointer kEvidence{"/normalizedRequest/factualEvidence"};
    if (!value.contains(kEvidence)) return {};
    const Json& evidence = value.at(kEvidence);
    if (!evidence.is_array()) return {};
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        for (std::string_view key : {"id", "statement", "sourceType", "sourceImageKey", "requiredInImage"}) {
            if (evidence[i].is_object() && evidence[i].contains(key)) continue;
            return std::unexpected(invalid(fmt::format(fmt::runtime(kMissingFactKey), i + 1, key)));
        }
    }
    return {};
}

// An image edit leaves every task field to the core, which builds them from the plan.
bool task_fields_left_out(const VisualNormalizedRequest& n) {
    return !n.edit_mode && !n.edit_scope && !n.preserve_existing_text && !n.target_task_id &&
           !n.target_resource_key && !n.parent_revision_id && !n.count && !n.set_type && !n.revision_scope &&
           n.source_image_keys.empty() && n.factual_evidence.empty() && n.shot_plan.empty();
}

VisualResult<void> check_output_schema(const VisualRouteDecision& decision) {
    static const Json schema = visual_route_definition().output_schema;
    if (auto valid = routing::check_output_schema(schema, decision_value(decision)); !valid)
        return std::unexpected(invalid(std::move(valid.error())));
    return {};
}

}  // namespace

VisualResult<VisualRouteDecision> decode_decision(std::string_view reply, const VisualAgentRequest& request,
                                                  std::string_view router_model) {
    const std::string_view trimmed = text::trim(reply);
    const auto start = trimmed.find('{');
    if (start == std::string_view::npos) return std::unexpected(invalid("JSON object start is missing"));

    // One value from the first "{"; whatever follows it is not read.
    const std::string_view from_start = trimmed.substr(start);
    auto node = json_record::parse_leading_node(from_start);
    if (!node) return std::unexpected(invalid(std::move(node.error())));
    if (auto facts = check_fact_keys(json_record::node_to_json(*node)); !facts)
        return std::unexpected(std::move(facts.error()));

    auto decoded = json_record::from_text<VisualRouteDecision>(from_start.substr(0, node->end));
    if (!decoded) return std::unexpected(invalid(std::move(decoded.error())));
    VisualRouteDecision& decision = *decoded;
    decision.router_model = std::string(router_model);

    VisualNormalizedRequest& n = decision.normalized_request;
    if (n.operation == "image_edit") {
        if (!task_fields_left_out(n)) return std::unexpected(invalid(std::string(kEditTaskFilled)));
        if (decision.ready) {
            if (!n.edit_plan) return std::unexpected(invalid("image_edit requires editPlan"));
            if (auto resolved = edit_plan::resolve(n, request); !resolved) return std::unexpected(std::move(resolved.error()));
        }
    } else if (n.edit_plan) {
        return std::unexpected(invalid("editPlan is only valid for image_edit"));
    }

    if (auto valid = validate_decision(decision, request); !valid) return std::unexpected(std::move(valid.error()));
    if (auto fits = check_output_schema(decision); !fits) return std::unexpected(std::move(fits.error()));
    return std::move(*decoded);
}

}  // namespace nuvra::visual_agent
