#pragma once

// Router decisions the finance tests start from.

#include <string>

#include <nlohmann/json.hpp>

namespace nuvra::finance_test {

using Json = nlohmann::json;

inline Json with(Json base, const Json& patch) {
    base.update(patch);
    return base;
}

inline Json chat(std::string reply = "你好") {
    return Json{{"route", "chat"}, {"sourceType", "none"}, {"confidence", 0.9}, {"reply", std::move(reply)}};
}

inline Json consult() { return Json{{"route", "finance_consult"}, {"sourceType", "none"}, {"confidence", 0.9}}; }

}  // namespace nuvra::finance_test
