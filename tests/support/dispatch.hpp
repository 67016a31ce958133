#pragma once

// Calling a command through the real dispatcher and waiting for its one answer.

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "ipc/dispatcher.hpp"

namespace nuvra::test {

// The reply as compact JSON text, or the error text prefixed with "error: ".
inline std::string dispatch(ipc::Dispatcher& dispatcher, const std::string& name, const nlohmann::json& args) {
    std::promise<ipc::Reply> answer;
    auto future = answer.get_future();
    dispatcher.handle(name, args, [&answer](ipc::Reply reply) { answer.set_value(std::move(reply)); });
    const ipc::Reply reply = future.get();
    return reply ? json_record::dump(*reply) : "error: " + reply.error();
}

}  // namespace nuvra::test
