#include "experts/designer/prompts.hpp"

#include <unordered_map>

#include <fmt/format.h>

namespace nuvra::ecommerce_designer {

namespace {

constexpr std::string_view kBoundFacts = "本图只允许使用以下已证实事实，不得使用其他分镜的事实：";
constexpr std::string_view kNoFacts = "本图没有绑定商品事实；不得使用其他分镜的事实或自行补造商品信息。";

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

DesignerResult<std::string> shot_prompt_with_facts(const std::vector<DesignFactEvidence>& facts,
                                                   const DesignShot& shot) {
    if (shot.fact_ids.empty()) return shot.prompt + "\n\n" + std::string(kNoFacts);
    // A later fact with the same id wins.
    std::unordered_map<std::string_view, const DesignFactEvidence*> by_id;
    for (const DesignFactEvidence& fact : facts) by_id[fact.id] = &fact;
    std::vector<std::string> lines;
    lines.reserve(shot.fact_ids.size());
    for (const std::string& id : shot.fact_ids) {
        const auto found = by_id.find(id);
        if (found == by_id.end())
            return std::unexpected(
                EcommerceDesignerError::invalid_argument(fmt::format("shot references missing factual evidence: {}", id)));
        lines.push_back(fmt::format("- [{}] {}", found->second->id, found->second->statement));
    }
    return shot.prompt + "\n\n" + std::string(kBoundFacts) + "\n" + joined_lines(lines);
}

DesignerResult<std::vector<std::string>> build_shot_prompts(const NormalizedDesignInput& input) {
    std::vector<std::string> prompts;
    prompts.reserve(input.shot_plan.size());
    for (const DesignShot& shot : input.shot_plan) {
        auto prompt = shot_prompt_with_facts(input.factual_evidence, shot);
        if (!prompt) return std::unexpected(std::move(prompt.error()));
        prompts.push_back(std::move(*prompt));
    }
    return prompts;
}

DesignerResult<std::string> batch_image_prompt(const NormalizedDesignInput& input) {
    if (input.shot_plan.empty()) return input.prompt;
    if (input.shot_plan.size() == 1 && input.count == 1) {
        auto shot = shot_prompt_with_facts(input.factual_evidence, input.shot_plan.front());
        if (!shot) return std::unexpected(std::move(shot.error()));
        return input.prompt + "\n\n" + *shot;
    }
    std::vector<std::string> variants;
    variants.reserve(input.shot_plan.size());
    for (std::size_t i = 0; i < input.shot_plan.size(); ++i) {
        const DesignShot& shot = input.shot_plan[i];
        variants.push_back(
            fmt::format("{}. {}（{}）：{}；验收：{}", i + 1, shot.title, shot.role, shot.prompt, shot.acceptance_criteria));
    }
    return fmt::format(
        "{}\n\n请一次生成 {} 张独立输出。以下是语义路由已确定的变体规划，请在同一批次中分别满足，保持参考商品一致：\n{}",
        input.prompt, input.count, joined_lines(variants));
}

std::vector<DesignSopStep> sop_steps() {
    return {
        {"inspect-upload", "检查并上传商品素材", "校验授权目录、图片格式、大小和预览指纹"},
        {"create-job", "创建云端生成任务", "按技能合同使用冻结的能力版本、业务意图和稳定幂等键提交任务"},
        {"wait-job", "等待生成", "等待已创建的云端任务并同步真实进度，不重复提交付费生成"},
        {"download-results", "下载正式结果", "刷新时效 URL，断点下载并校验大小和 SHA256"},
        {"validate-report", "验收并生成报告", "检查数量、图片解码、尺寸并写入正式任务报告"},
    };
}

}  // namespace nuvra::ecommerce_designer
