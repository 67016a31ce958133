#pragma once

// A visual turn with completed work to edit, and decisions as the model writes them.
//
// The conversation's completed tasks: "t1" (revision "rev-3", size "1024x1024") holds "img-h1" (role
// promotion, facts f1 and f2) and "img-h2" (role scene, fact f3); "t2" (no revision) holds "img-x"; both
// hold "img-dup". "t3" holds results that break the frozen records one way each. "img-u" is the current
// upload, "img-old" a history image without a result, "img-lib" a library image.

#include <string>

#include "common/json_record.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::test::visual {

using json_record::Json;

inline Json attachment(const char* key, const char* scope, const char* kind = "image") {
    return Json{{"name", std::string(key) + ".png"}, {"kind", kind}, {"mimeType", "image/png"}, {"scope", scope},
                {"resourceKey", key}};
}

inline Json fact(const char* id, const char* statement, Json source_image_key = nullptr, bool required = true) {
    return Json{{"id", id},
                {"statement", statement},
                {"sourceType", source_image_key.is_null() ? "user_text" : "attachment"},
                {"sourceImageKey", source_image_key},
                {"requiredInImage", required}};
}

inline Json shot(const char* role, Json fact_ids) {
    return Json{{"role", role}, {"title", role}, {"prompt", "p"}, {"acceptanceCriteria", "a"}, {"factIds", std::move(fact_ids)}};
}

inline Json result(const char* key, Json role) {
    Json image{{"canonicalResourceKey", key}, {"index", 1}};
    if (!role.is_null()) image["role"] = std::move(role);
    return image;
}

inline Json request_json() {
    const Json t1{{"taskId", "t1"},
                  {"currentRevisionId", "rev-3"},
                  {"size", "1024x1024"},
                  {"resultImages", {result("img-h1", "promotion"), result("img-h2", "scene"), result("img-dup", "scene")}},
                  {"shotPlan", {shot("promotion", {"f1", "f2"}), shot("scene", {"f3"})}},
                  {"factualEvidence",
                   {fact("f1", "售价 99 元"), fact("f2", "纯棉面料", "img-h1"), fact("f3", "赠品收纳袋", nullptr, false)}}};
    const Json t2{{"taskId", "t2"},
                  {"size", "800x800"},
                  {"resultImages", {result("img-x", "hero"), result("img-dup", "hero")}},
                  {"shotPlan", {shot("hero", Json::array())}}};
    const Json t3{{"taskId", "t3"},
                  {"resultImages",
                   {result("img-norole", nullptr), result("img-noshot", "detail"), result("img-numid", "numid"),
                    result("img-noid", "noid")}},
                  {"shotPlan", {shot("numid", {7}), shot("noid", {"gone"})}},
                  {"factualEvidence", Json::array()}};
    const Json t4{{"taskId", "t4"},
                  {"resultImages", {result("img-badev", "hero")}},
                  {"shotPlan", {shot("hero", {"g1"})}},
                  {"factualEvidence", {{{"id", "g1"}}}}};
    Json attachments = Json::array();
    for (const char* key : {"img-h1", "img-h2", "img-x", "img-dup", "img-old", "img-norole", "img-noshot",
                            "img-numid", "img-noid", "img-badev"})
        attachments.push_back(attachment(key, "history"));
    attachments.push_back(attachment("img-u", "current"));
    attachments.push_back(attachment("img-lib", "library"));
    return Json{
        {"prompt", "把第一张图的背景换成浅蓝色"},
        {"executionMode", "auto"},
        {"capabilities",
         {{"capabilities",
           {{{"intent", "image_edit"}, {"capabilityVersion", "v1"}}, {{"intent", "image_generate"}, {"capabilityVersion", "v1"}}}},
          {"visualSkills", {{{"skillId", "nuvra.visual.product_image"}, {"enabled", true}}}}}},
        {"activeVisualContext", {{"taskId", "t1"}, {"completedTasks", {t1, t2, t3, t4}}}},
        {"attachments", std::move(attachments)}};
}

inline visual_agent::VisualAgentRequest request() {
    return *json_record::from_value<visual_agent::VisualAgentRequest>(request_json());
}

// A ready chat answer.
inline Json chat_decision(const std::string& reply = "可以，浅蓝色会更清爽。") {
    return Json{{"route", "chat"},    {"needsVision", false}, {"confidence", 0.9}, {"ready", true},
                {"canUseDefaults", false}, {"reply", reply},  {"question", nullptr}};
}

inline Json target(const char* key, Json remove = Json::array(), Json new_facts = Json::array(),
                   const char* instruction = "把背景换成浅蓝色") {
    return Json{{"sourceImageKey", key}, {"instruction", instruction}, {"removeFactIds", std::move(remove)},
                {"newFacts", std::move(new_facts)}};
}

// A ready image edit of `targets` with only the plan filled, as the model must write it.
inline Json edit_decision(Json targets, const char* region = "whole_image", const char* mode = "incremental") {
    return Json{{"route", "direct_image"},
                {"needsVision", false},
                {"confidence", 0.9},
                {"ready", true},
                {"canUseDefaults", true},
                {"reply", nullptr},
                {"question", nullptr},
                {"normalizedRequest",
                 {{"operation", "image_edit"},
                  {"visualSkillId", "nuvra.visual.product_image"},
                  {"editPlan", {{"mode", mode}, {"region", region}, {"targets", std::move(targets)}}}}}};
}

}  // namespace nuvra::test::visual
