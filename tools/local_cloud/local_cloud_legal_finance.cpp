// The legal adviser's and the finance expert's model answers in the stand-in. Asked for a Word or Excel
// file, each routes to its document task and then writes a short canned body that the page cuts into the
// file: a contract for the legal adviser, a profit table whose totals are formulas for the finance expert.
// Anything else is answered in the chat.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "local_cloud_experts.hpp"
#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The opening words of the system prompts of the two experts' answers (their document drafts included).
constexpr std::string_view kLegalAnswerPrompt = "你是Nuvra电商法律顾问，";
constexpr std::string_view kFinanceAnswerPrompt = "你是Nuvra电商财务专家，";
// What the answers' system prompts say on a document route.
constexpr std::string_view kLegalDocumentRule = "本次交付格式：";
constexpr std::string_view kFinanceDocumentRule = "当前是财务文档任务";
// The task-id part of the finance Excel corrections ("…:final-xlsx-correction-1").
constexpr std::string_view kExcelCorrection = ":final-xlsx-correction-";

// The user's own words in a call's last message: the bracketed lines the page adds (the controlled
// sources it offers, the names of the attached files) are left out.
std::string user_words(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!(line.starts_with("【") && line.ends_with("】"))) {
            if (!kept.empty()) kept += '\n';
            kept += line;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return kept;
}

// The Office formats the words ask for by name.
std::vector<std::string> named_formats(std::string_view words) {
    std::vector<std::string> formats;
    if (mentions_any(words, {"word", "docx", "文档"})) formats.emplace_back("docx");
    if (mentions_any(words, {"excel", "xlsx", "表格"})) formats.emplace_back("xlsx");
    return formats;
}

// Whether the three bytes before `at` are one Chinese character.
bool chinese_before(std::string_view text, std::size_t at) {
    if (at < 3) return false;
    const text::Utf8Char c = text::decode_at(text, at - 3);
    return c.valid && c.length == 3 && c.code_point >= U'\u4E00' && c.code_point <= U'\u9FFF';
}

// The name the words give a thing ending in `noun` ("采购合同" in "起草一份采购合同", "本月利润表" in
// "做一张本月利润表"): up to eight characters before the noun, back to a measure word, a verb, a
// pronoun or a preposition; `noun` followed by `not_followed_by` is another word and skipped.
// `fallback` when the words name none.
std::string named_thing(std::string_view words, std::string_view noun, std::string_view not_followed_by,
                        std::string_view fallback) {
    static constexpr std::array<std::string_view, 32> kStops{
        "份", "个", "篇", "张", "套", "版", "草", "拟", "写", "做", "制", "作", "定", "订", "签", "出",
        "成", "的", "一", "帮", "我", "请", "这", "那", "下", "把", "将", "给", "对", "和", "与", "在"};
    for (std::size_t at = words.find(noun); at != std::string_view::npos;
         at = words.find(noun, at + noun.size())) {
        if (!not_followed_by.empty() && words.substr(at + noun.size()).starts_with(not_followed_by)) continue;
        std::size_t start = at;
        for (int taken = 0; taken < 8 && chinese_before(words, start); ++taken) {
            const std::string_view before = words.substr(start - 3, 3);
            if (std::find(kStops.begin(), kStops.end(), before) != kStops.end()) break;
            start -= 3;
        }
        return std::string(words.substr(start, at + noun.size() - start));
    }
    return std::string(fallback);
}

std::string legal_title(std::string_view words) {
    const std::string contract = named_thing(words, "合同", "", "");
    if (!contract.empty()) return contract;
    return named_thing(words, "协议", "", "法律文书");
}

std::string finance_title(std::string_view words, const std::vector<std::string>& formats) {
    const bool excel = std::find(formats.begin(), formats.end(), "xlsx") != formats.end();
    return named_thing(words, "表", "格", excel ? "财务报表" : "财务报告");
}

// The legal routing: a plain chat answer, with the keys the legal decision requires.
Json legal_chat(std::string_view asked) {
    return Json{
        {"route", "chat"},
        {"needsVision", false},
        {"sourceResourceKeys", Json::array()},
        {"confidence", 0.9},
        {"requiresCurrentSources", false},
        {"reply",
         "【本地云端替身】法律顾问已收到你的问题：“" + head_of(asked, 120) +
             "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，法律顾问会直接给出分析和建议。"}};
}

// The legal routing of a request for a file: a contract or other document to draft, in the formats named
// (Word when only a contract to draft is asked for).
std::optional<Json> legal_document(std::string_view words) {
    std::vector<std::string> formats = named_formats(words);
    const bool drafting = mentions_any(words, {"合同", "协议"}) &&
                          mentions_any(words, {"起草", "草拟", "拟定", "拟一份", "写一份", "写个", "生成",
                                               "制作", "做一份", "做个"});
    if (formats.empty() && !drafting) return std::nullopt;
    if (formats.empty()) formats.emplace_back("docx");
    const std::string title = legal_title(words);
    return Json{{"route", "document"},
                {"documentAction", "create"},
                {"officeFormats", formats},
                {"documentTitle", title},
                {"searchQuery", title + " 条款"},
                {"needsVision", false},
                {"sourceResourceKeys", Json::array()},
                {"confidence", 0.9},
                {"requiresCurrentSources", false}};
}

// The finance routing's first stage: a direct chat answer, which needs no confirmation stage.
Json finance_chat(std::string_view asked) {
    return Json{
        {"route", "chat"},
        {"sourceType", "none"},
        {"confidence", 0.9},
        {"reply",
         "【本地云端替身】财务专家已收到你的问题：“" + head_of(asked, 120) +
             "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，财务专家会直接给出分析和建议。"}};
}

// The finance routing of a request for a Word or Excel file: a new report, decided in the first stage.
std::optional<Json> finance_document(std::string_view words) {
    const std::vector<std::string> formats = named_formats(words);
    if (formats.empty()) return std::nullopt;
    return Json{{"route", "finance_document"},
                {"documentAction", "create"},
                {"officeFormats", formats},
                {"documentTitle", finance_title(words, formats)},
                {"sourceType", "none"},
                {"needsContext", false},
                {"confidence", 0.9}};
}

// The legal draft: the body after its marker line, then a risk table that also serves an Excel file. The
// clauses cite the first knowledge hit, which the page drops when the search found nothing.
std::string legal_body(const std::string& title) {
    const bool contract = title.find("合同") != std::string::npos || title.find("协议") != std::string::npos;
    std::string text = "# 文档正文\n# " + title +
                       "\n【本地云端替身】示例内容：本文由本机模拟云端生成，仅供演示，不构成法律意见。\n\n";
    if (contract) {
        text +=
            "甲方：＿＿＿＿＿＿有限公司\n乙方：＿＿＿＿＿＿有限公司\n\n"
            "第一条 合作事项\n"
            "乙方按双方确认的订单向甲方供货，品名、规格、数量和单价以订单为准 [K1]。\n\n"
            "第二条 价款与支付\n"
            "甲方在货物验收合格且收到合法有效的发票后十五日内支付货款。\n\n"
            "第三条 交付与违约责任\n"
            "乙方应在订单确认后十五日内交货；"
            "逾期交货的，每日按未交付部分货款的千分之三支付违约金 [K1]。\n\n"
            "第四条 争议解决\n"
            "因本合同引起的争议，双方协商解决；协商不成的，提交甲方所在地人民法院诉讼解决。\n\n";
    } else {
        text +=
            "一、事项说明\n"
            "本文书说明双方在电商经营中的权利义务和处理安排，事实以双方留存的订单和沟通记录为准 [K1]。\n\n"
            "二、法律要点\n"
            "当事人应当按照约定全面履行义务；一方违约的，应当承担继续履行、采取补救措施或者赔偿损失等责任 "
            "[K1]。\n\n"
            "三、处理建议\n"
            "先以书面方式沟通并保留证据；协商不成的，可以依法向有管辖权的人民法院起诉。\n\n";
    }
    text +=
        "## 风险提示\n"
        "| 事项 | 风险 | 建议 |\n| --- | --- | --- |\n"
        "| 违约金 | 约定过高时可能被法院调整 | 按可能的实际损失合理约定 |\n"
        "| 争议解决 | 管辖约定不明会增加诉讼成本 | 写明具体的管辖法院 |";
    return text;
}

// The finance report: demo figures of four weeks with their totals, and a profit table whose every derived
// cell is a formula over them.
std::string finance_body() {
    return "# 报告正文\n"
           "【本地云端替身】示例内容：以下为本机模拟云端生成的演示数据，并非真实经营数据。\n\n"
           "## 原始数据\n"
           "| 周次 | 销售收入（元） | 商品成本（元） | 平台费用（元） |\n"
           "| --- | --- | --- | --- |\n"
           "| 第1周 | 12000 | 7000 | 1500 |\n"
           "| 第2周 | 15000 | 8800 | 1800 |\n"
           "| 第3周 | 13500 | 8000 | 1600 |\n"
           "| 第4周 | 16500 | 9600 | 2000 |\n"
           "| 合计 | =SUM(B2:B5) | =SUM(C2:C5) | =SUM(D2:D5) |\n\n"
           "## 利润表\n"
           "| 项目 | 本月金额（元） |\n"
           "| --- | --- |\n"
           "| 营业收入 | =原始数据!B6 |\n"
           "| 营业成本 | =原始数据!C6 |\n"
           "| 平台费用 | =原始数据!D6 |\n"
           "| 本月利润 | =B2-B3-B4 |\n"
           "| 利润率 | =IFERROR(B5/B2,0) |\n\n"
           "## 说明\n金额为人民币、不含税的演示数字；申报纳税前请由会计师或税务师复核。";
}

// The words of the user's request in the answer's call: its last user message.
std::string last_user_words(const ModelCall& call) {
    const std::vector<std::string> user = call.texts("user");
    return user_words(user.empty() ? call.asked : user.back());
}

}  // namespace

std::optional<std::string> legal_finance_answer(const ModelCall& call) {
    if (call.is_call("legal-route")) {
        const std::string words = user_words(call.asked);
        return legal_document(words).value_or(legal_chat(words)).dump();
    }
    if (call.is_call("finance-route:initial")) {
        const std::string words = user_words(call.asked);
        return finance_document(words).value_or(finance_chat(words)).dump();
    }
    const std::string system = call.system_prompt();
    if (call.is_call("final") && system.starts_with(kLegalAnswerPrompt) &&
        system.find(kLegalDocumentRule) != std::string::npos)
        return legal_body(legal_title(last_user_words(call)));
    const bool excel_correction = call.task_id.find(kExcelCorrection) != std::string::npos;
    if ((call.is_call("final") || excel_correction) && system.starts_with(kFinanceAnswerPrompt) &&
        system.find(kFinanceDocumentRule) != std::string::npos)
        return finance_body();
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
