// The stand-in's model answers for the routed experts. A model call is recognised by its task id (the
// router's routing key, or the stage a later call names) and, where the key is shared, by its prompts;
// each expert group answers its own calls in a file of its own and nothing for the rest. The answers
// follow the request from plain keywords, the way a model would, and stay valid for every later call of
// the route; their content is canned and says so.

#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvra::local_cloud {

// One model call as the stand-in received it.
struct ModelCall {
    std::string task_id;          // "" when the call names none
    std::string asked;            // the last message's text, or the prompt
    const nlohmann::json& body;   // the whole request

    // The text of every message with `role` ("system", "user", "assistant"), in order; the text parts of
    // a message made of parts are joined.
    std::vector<std::string> texts(std::string_view role) const;
    // Whether the task id ends in ":" followed by `key`, or that followed by ":repair" (a router's repair
    // call).
    bool is_call(std::string_view key) const;
    // Whether this is a router's repair call (its task id ends in ":repair").
    bool is_repair() const;
    // The first system message, which names the expert and the call's task; "" when there is none.
    std::string system_prompt() const;
    // The JSON data that follows `intro` in each system message opening with it (the page hands the
    // router its state and its attachment list that way); a discarded value where it is no JSON.
    std::vector<nlohmann::json> system_data(std::string_view intro) const;
};

// Whether `text` holds any of `words` (ASCII letters compared without case).
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words);

// Each expert group's answers (one file each); nothing when the call is not one of theirs.
std::optional<std::string> store_manager_answer(const ModelCall& call);
std::optional<std::string> copywriter_answer(const ModelCall& call);
std::optional<std::string> visual_answer(const ModelCall& call);
std::optional<std::string> legal_finance_answer(const ModelCall& call);
std::optional<std::string> document_answer(const ModelCall& call);

}  // namespace nuvra::local_cloud
