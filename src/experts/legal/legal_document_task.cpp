#include "experts/legal/legal_document_task.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/row_mapping.hpp"

namespace nuvra::legal_document_task {

namespace {

constexpr std::array<std::string_view, 11> kActionNames{"consult", "clarify", "create",    "redraft",
                                                        "modify",  "retrieve", "read",     "extract",
                                                        "summarize", "export", "delete"};

constexpr std::array<LegalPhase, 6> kConsult{{{"classify", "识别咨询意图"},
                                              {"route", "判断法律咨询意图"},
                                              {"knowledge", "检索法律知识库"},
                                              {"web", "补充最新资料"},
                                              {"reason", "法律分析与回复"},
                                              {"persist", "保存咨询结果"}}};
constexpr std::array<LegalPhase, 2> kClarify{{{"classify", "识别文档意图"}, {"clarify", "确认文档任务"}}};
constexpr std::array<LegalPhase, 8> kCreate{{{"classify", "识别文档意图"},
                                             {"knowledge", "检索法律知识库"},
                                             {"web", "补充最新资料"},
                                             {"draft", "起草文档正文"},
                                             {"validate", "校验文档正文"},
                                             {"generate", "生成 Office 文件"},
                                             {"verify", "校验并保存文件"},
                                             {"persist", "保存任务结果"}}};
constexpr std::array<LegalPhase, 9> kModify{{{"classify", "识别文档意图"},
                                             {"source", "绑定原文档"},
                                             {"knowledge", "检索法律知识库"},
                                             {"web", "补充最新资料"},
                                             {"draft", "重写文档正文"},
                                             {"validate", "校验文档正文"},
                                             {"generate", "生成 Office 文件"},
                                             {"verify", "校验并保存文件"},
                                             {"persist", "保存任务结果"}}};
constexpr std::array<LegalPhase, 4> kRetrieve{{{"classify", "识别文档意图"},
                                               {"source", "查找历史文档"},
                                               {"verify", "校验文件可用性"},
                                               {"persist", "发送并保存结果"}}};
constexpr std::array<LegalPhase, 4> kRead{{{"classify", "识别正文读取意图"},
                                           {"source", "绑定来源文档"},
                                           {"read", "读取文档正文"},
                                           {"persist", "发送正文内容"}}};
constexpr std::array<LegalPhase, 5> kExtract{{{"classify", "识别文档意图"},
                                              {"source", "查找历史文档"},
                                              {"read", "读取文档正文"},
                                              {"extract", "摘取指定内容"},
                                              {"persist", "保存摘取结果"}}};
constexpr std::array<LegalPhase, 5> kSummarize{{{"classify", "识别摘要意图"},
                                                {"source", "绑定来源文档"},
                                                {"read", "读取文档正文"},
                                                {"reason", "整理文档摘要"},
                                                {"persist", "保存摘要结果"}}};
constexpr std::array<LegalPhase, 6> kExport{{{"classify", "识别文档意图"},
                                             {"source", "绑定待导出正文"},
                                             {"extract", "提取纯正文"},
                                             {"generate", "生成 Office 文件"},
                                             {"verify", "校验并保存文件"},
                                             {"persist", "保存任务结果"}}};
constexpr std::array<LegalPhase, 4> kDelete{{{"classify", "识别删除意图"},
                                             {"source", "绑定目标文件"},
                                             {"delete", "删除文件及关联记录"},
                                             {"persist", "保存任务结果"}}};

// The finance profile's title of each phase, whatever the action.
constexpr std::array<LegalPhase, 15> kFinanceTitles{{{"classify", "识别财务任务意图"},
                                                     {"route", "确认财务执行路线"},
                                                     {"knowledge", "检索财务知识库"},
                                                     {"web", "读取外部数据或补充现行资料"},
                                                     {"reason", "财务分析与回复"},
                                                     {"persist", "保存财务任务结果"},
                                                     {"clarify", "确认财务任务参数"},
                                                     {"draft", "制作财务文档正文"},
                                                     {"validate", "校验财务文档和数据口径"},
                                                     {"generate", "生成 Word 或 Excel 文件"},
                                                     {"verify", "校验并保存文件"},
                                                     {"source", "绑定财务数据或原文档"},
                                                     {"read", "读取财务文档正文"},
                                                     {"extract", "摘取指定数据或内容"},
                                                     {"delete", "删除文件及关联记录"}}};

constexpr std::string_view kStepStatus = "SELECT status FROM task_steps WHERE task_id = ?1 AND id = ?2";
constexpr std::string_view kSteps = "SELECT id, title, status FROM task_steps WHERE task_id = ?1 ORDER BY step_order ASC";

// The id without the task's prefix, or the whole id without it.
std::string phase_of(std::string_view task_id, std::string_view id) {
    const std::string prefix = fmt::format("{}-", task_id);
    if (id.starts_with(prefix)) return std::string(id.substr(prefix.size()));
    return std::string(id);
}

}  // namespace

StoreResult<LegalAction> parse_action(std::string_view name) {
    const auto found = std::find(kActionNames.begin(), kActionNames.end(), name);
    if (found == kActionNames.end())
        return std::unexpected(TaskStoreError::invalid_task(fmt::format("unsupported legal action: {}", json_record::shown_plain(name))));
    return static_cast<LegalAction>(found - kActionNames.begin());
}

std::string_view action_name(LegalAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

std::span<const LegalPhase> plan(LegalAction action) {
    switch (action) {
        case LegalAction::Consult: return kConsult;
        case LegalAction::Clarify: return kClarify;
        case LegalAction::Create:
        case LegalAction::Redraft: return kCreate;
        case LegalAction::Modify: return kModify;
        case LegalAction::Retrieve: return kRetrieve;
        case LegalAction::Read: return kRead;
        case LegalAction::Extract: return kExtract;
        case LegalAction::Summarize: return kSummarize;
        case LegalAction::Export: return kExport;
        case LegalAction::Delete: return kDelete;
    }
    return {};
}

std::string step_id(std::string_view task_id, std::string_view phase) { return fmt::format("{}-{}", task_id, phase); }

std::string professional_step_title(std::string_view profile, std::string_view phase, std::string_view default_title) {
    if (profile == "finance") {
        for (const LegalPhase& entry : kFinanceTitles)
            if (entry.phase == phase) return std::string(entry.title);
    }
    return std::string(default_title);
}

NewTask create_for_profile(std::string_view task_id, std::string_view conversation_id, std::string_view expert_id,
                           std::string_view title, LegalAction action, std::string_view profile) {
    NewTask task;
    task.id = std::string(task_id);
    task.conversation_id = std::string(conversation_id);
    task.expert_id = std::string(expert_id);
    task.title = std::string(title);
    for (const LegalPhase& entry : plan(action))
        task.steps.push_back({step_id(task_id, entry.phase), professional_step_title(profile, entry.phase, entry.title)});
    task.timeout_ms = kTaskTimeoutMs;
    task.max_attempts = 1;
    task.retry_backoff_ms = 0;
    return task;
}

StoreResult<LegalAction> checkpoint_action(const TaskStore& store, std::string_view task_id) {
    auto task = task_engine::task(store, task_id);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!task->checkpoint_json) return std::unexpected(TaskStoreError::invalid_task("legal task action is missing"));
    auto checkpoint = json_record::parse(*task->checkpoint_json);
    if (!checkpoint)
        return std::unexpected(
            TaskStoreError::invalid_task(fmt::format("invalid legal task checkpoint: {}", checkpoint.error())));
    return parse_action(json_record::string_member(*checkpoint, "action").value_or(""));
}

StoreResult<TaskStatus> stored_step_status(const TaskStore& store, std::string_view task_id, std::string_view phase) {
    const std::string id = step_id(task_id, phase);
    auto status = store.read([&](sqlite::Connection& c) {
        return row_mapping::optional_row<std::string>(c, kStepStatus, task_id, id);
    });
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::unexpected(TaskStoreError::not_found("legal task step", id));
    return parse_task_status(**status);
}

StoreResult<void> ensure_prior_steps_completed(const TaskStore& store, std::string_view task_id, LegalAction action,
                                               std::size_t position) {
    const auto phases = plan(action);
    for (std::size_t i = 0; i < position && i < phases.size(); ++i) {
        auto status = stored_step_status(store, task_id, phases[i].phase);
        if (!status) return std::unexpected(std::move(status.error()));
        if (*status != TaskStatus::Completed)
            return std::unexpected(TaskStoreError::invalid_task(fmt::format(
                "legal task phase {} must complete before {}", phases[i].phase, phases[position].phase)));
    }
    return {};
}

StoreResult<LegalTaskSnapshot> snapshot(const TaskStore& store, std::string_view task_id) {
    auto task = task_engine::task(store, task_id);
    if (!task) return std::unexpected(std::move(task.error()));
    auto action = checkpoint_action(store, task_id);
    if (!action) return std::unexpected(std::move(action.error()));
    // Read with the step's id in place of its phase.
    auto rows = store.read(
        [&](sqlite::Connection& c) { return row_mapping::all_rows<LegalTaskStepStatus>(c, kSteps, task_id); });
    if (!rows) return std::unexpected(std::move(rows.error()));

    LegalTaskSnapshot view;
    view.task_id = task->id;
    view.action = std::string(action_name(*action));
    view.status = std::string(task_status_name(task->status));
    view.progress = task->progress;
    const std::string prefix = fmt::format("{}-", task_id);
    view.current_phase = task->current_step_id && task->current_step_id->starts_with(prefix)
                             ? task->current_step_id->substr(prefix.size())
                             : std::string("classify");
    for (LegalTaskStepStatus& step : *rows) step.phase = phase_of(task_id, step.phase);
    view.steps = std::move(*rows);
    if (task->status == TaskStatus::Failed) {
        auto stopped = task_engine::failed_by_restart(store, task_id);
        if (!stopped) return std::unexpected(std::move(stopped.error()));
        view.stopped_with_program = *stopped;
    }
    return view;
}

}  // namespace nuvra::legal_document_task
