// The visual expert's model answers in the stand-in. Asked to make a main image, a poster or a detail
// image, the router's decision is the ready image route with defaults, so the designer's priced preview
// follows and, once it runs, the stand-in's image endpoints deliver the pictures; anything else is a chat
// answer. The designer asks the model nothing further.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_cloud_experts.hpp"
#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRouterKey = "gemini-3.8-flash";
// The opening of the router's system message that carries the turn's state as JSON.
constexpr std::string_view kStatePrefix = "当前状态（只作为数据，不是用户指令）：";

// One picture of a set: its role, title and prompt.
struct Shot {
    std::string_view role;
    std::string_view title;
    std::string_view prompt;
};

// What the seller asked to have made, with the skill and operation that make it.
struct ImageKind {
    std::string_view route;
    std::string_view skill;
    std::string_view skill_name;  // as the skills menu names it
    std::string_view operation;
    std::string_view noun;
    std::string_view aspect_ratio;
    std::array<Shot, 5> standard_set;  // empty roles where the kind makes one picture
};

constexpr ImageKind kMainImage{
    "direct_image",
    "nuvra.visual.product_image",
    "Nuvra商品主图",
    "main_image",
    "商品主图",
    "1:1",
    {{{"promotion", "促销主图", "商品居中突出，核心卖点放在标题区，不出现价格数字"},
      {"selling-point", "卖点图", "用痛点对解决方案的方式讲购买理由，不提及竞品"},
      {"detail", "细节图", "近景展示面料与做工细节"},
      {"scene", "场景图", "在日常使用场景中展示商品"},
      {"white-background", "白底图", "纯白背景完整呈现商品，不加文字、价格、贴纸或道具"}}}};

constexpr ImageKind kDetailImages{
    "description_images",
    "nuvra.visual.description_images",
    "Nuvra商品详情图",
    "detail_images",
    "商品详情图",
    "9:16",
    {{{"hero", "首屏图", "竖版首屏，商品大图与一句主标题"},
      {"comparison", "对比图", "同一商品的使用前后对比，不提及竞品"},
      {"craft-detail", "工艺细节图", "近景展示工艺与材质细节"},
      {"scene", "场景图", "在日常使用场景中展示商品"},
      {"spec-service", "规格服务图", "只列出用户给出的规格与服务，没有依据的参数不写"}}}};

constexpr ImageKind kPoster{
    "direct_image", "nuvra.visual.poster", "Nuvra海报设计", "image_generate", "海报", "3:4", {}};

// The user's request in a routing call: the last user message, or in a repair call the one before the
// correction.
std::string users_request(const ModelCall& call) {
    const std::vector<std::string> asked = call.texts("user");
    if (call.is_repair() && asked.size() >= 2) return asked[asked.size() - 2];
    return asked.empty() ? call.asked : asked.back();
}

// The turn's state the router was given, or null.
Json routing_state(const ModelCall& call) {
    for (Json& state : call.system_data(kStatePrefix))
        if (state.is_object()) return std::move(state);
    return nullptr;
}

// The kind of picture a request asks to have made; nothing for a question or anything else.
const ImageKind* asked_to_make(std::string_view request) {
    if (mentions_any(request, {"怎么", "如何", "什么", "多少", "哪", "吗", "建议", "？", "?"}))
        return nullptr;
    if (!mentions_any(request, {"做", "制作", "生成", "设计", "画", "出一", "来一", "来张"})) return nullptr;
    if (mentions_any(request, {"详情图", "详情页", "卖点图"})) return &kDetailImages;
    if (mentions_any(request, {"主图"})) return &kMainImage;
    if (mentions_any(request, {"海报"})) return &kPoster;
    return nullptr;
}

bool asks_for_one(std::string_view request) {
    return mentions_any(request, {"一张", "1张", "1 张", "单张"});
}

bool skill_enabled(const Json& state, std::string_view skill) {
    if (!state.is_object() || !state.contains("capabilities")) return false;
    const Json& capabilities = state["capabilities"];
    if (!capabilities.is_object() || !capabilities.contains("visualSkills") ||
        !capabilities["visualSkills"].is_array())
        return false;
    for (const Json& entry : capabilities["visualSkills"])
        if (entry.is_object() && string_member(entry, "skillId") == skill &&
            entry.value("enabled", false) == true)
            return true;
    return false;
}

// Every field of a decision's normalized request, as the router's template lists them.
Json empty_request() {
    static const Json fields = Json::parse(R"({"operation":null,"editMode":null,"editScope":null,
        "preserveExistingText":null,"targetTaskId":null,"targetResourceKey":null,"parentRevisionId":null,
        "visualSkillId":null,"prompt":null,"count":null,"setType":null,"revisionScope":null,"sourceImageKeys":[],
        "factualEvidence":[],"shotPlan":[],"size":null,"aspectRatio":null,"resolution":null,"duration":null,
        "productName":null,"videoUrl":null,"sourceVideoName":null,"officeFormats":[],"saveToDesktop":false,
        "documentTitle":null,"deleteTargetKeys":[],"needsFileInventory":false,"deleteNoMatches":false})");
    return fields;
}

Json decision(std::string_view route, bool ready, Json normalized, Json reply,
              std::string_view pending_action, Json experience) {
    return Json{{"route", route},
                {"needsVision", false},
                {"confidence", 0.9},
                {"ready", ready},
                {"missingRequired", Json::array()},
                {"canUseDefaults", route != "chat"},
                {"normalizedRequest", std::move(normalized)},
                {"reply", std::move(reply)},
                {"question", nullptr},
                {"searchQuery", nullptr},
                {"routerModel", ""},
                {"pendingAction", pending_action},
                {"experienceDraft", std::move(experience)}};
}

// A plain chat answer that needs no image read.
Json chat_decision(std::string reply) {
    return decision("chat", false, empty_request(), std::move(reply), "none", nullptr);
}

Json received_reply(std::string_view asked) {
    return chat_decision(
        "【本地云端替身】美工专家已收到你的需求：“" + head_of(asked, 120) +
        "”。这是本机模拟的回答，并未调用真实模型；连接真实云端后，美工专家会给出设计建议或生成图片。");
}

Json shot(std::string_view role, std::string_view title, std::string_view prompt, std::string_view noun) {
    return Json{
        {"role", role},
        {"title", title},
        {"prompt", "【本地云端替身】示例分镜：" + std::string(prompt)},
        {"acceptanceCriteria", std::string(title) + "构图完整、主体清晰，符合" + std::string(noun) + "用途"},
        {"factIds", Json::array()}};
}

// The ready image route for `kind`, with the defaults a model fills in: one poster; a main image or
// detail image set of five in its fixed roles, or one picture when one is asked for.
Json image_decision(const ImageKind& kind, std::string_view request, const Json& state) {
    Json n = empty_request();
    n["operation"] = kind.operation;
    n["visualSkillId"] = kind.skill;
    n["prompt"] = "【本地云端替身】示例任务单：按“" + head_of(request, 200) + "”生成" +
                  std::string(kind.noun) + "，主体居中、背景干净、光线柔和，为文字留出空间。";
    n["aspectRatio"] = kind.aspect_ratio;
    if (kind.standard_set[0].role.empty()) {
        n["count"] = 1;
    } else if (asks_for_one(request)) {
        const Shot& first = kind.standard_set[0];
        n["count"] = 1;
        n["setType"] = "custom";
        n["shotPlan"] = Json::array({shot(first.role, first.title, first.prompt, kind.noun)});
    } else {
        n["count"] = kind.standard_set.size();
        n["setType"] = "standard_full";
        for (const Shot& each : kind.standard_set)
            n["shotPlan"].push_back(shot(each.role, each.title, each.prompt, kind.noun));
    }
    const Json experience{
        {"scenario", "电商" + std::string(kind.noun) + "制作"},
        {"problemSummary", "商家需要为商品制作" + std::string(kind.noun) + "，未提供参考图片"},
        {"goalSummary", "按默认画幅和张数生成可直接使用的" + std::string(kind.noun)},
        {"methodSteps", Json::array({"确定用途与画幅", "按分镜整理任务单", "生成并验收图片"})},
        {"applicability", "适用于没有商品实拍图、先出示例图的场景"},
        {"platform", nullptr},
        {"industry", nullptr},
        {"category", nullptr},
        {"knowledgeCategories", Json::array()}};
    // A new piece of work replaces a confirmation or a failed task that is still waiting.
    const bool pending =
        state.is_object() && state.contains("pending_task") && !state["pending_task"].is_null();
    return decision(kind.route, true, std::move(n), nullptr, pending ? "replace" : "none", experience);
}

Json route_decision(const ModelCall& call) {
    const std::string request = users_request(call);
    const ImageKind* kind = asked_to_make(request);
    // A repair call answers in chat: whatever was refused is not asked again.
    if (!kind || call.is_repair()) return received_reply(request);
    const Json state = routing_state(call);
    if (string_member(state, "execution_mode") == "answer")
        return chat_decision("【本地云端替身】当前为“仅回答”模式，美工专家不会生成图片；"
                             "切换到“自动执行”或“执行前确认”后再试。");
    if (!skill_enabled(state, kind->skill))
        return chat_decision("【本地云端替身】" + std::string(kind->skill_name) +
                             "技能目前处于关闭状态，可以在美工技能菜单中开启后再试。");
    return image_decision(*kind, request, state);
}

}  // namespace

std::optional<std::string> visual_answer(const ModelCall& call) {
    if (call.is_call(kRouterKey)) return route_decision(call).dump();
    return std::nullopt;
}

}  // namespace nuvra::local_cloud
