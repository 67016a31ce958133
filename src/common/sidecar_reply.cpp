#include "common/sidecar_reply.hpp"

#include "common/json_record.hpp"
#include "common/text.hpp"

namespace nuvra::sidecar_reply {

Reply read(const std::string& line, std::uint64_t id) {
    using Json = nlohmann::json;
    if (!text::is_valid_utf8(line)) return {.kind = Kind::Io, .what = "stream did not contain valid UTF-8"};
    auto read = json_record::parse_external(line);
    if (!read) return {.kind = Kind::Protocol, .what = std::move(read.error())};
    const Json& parsed = *read;
    const auto reply_id = parsed.is_object() ? parsed.find("id") : parsed.end();
    if (!parsed.is_object() || reply_id == parsed.end() || !reply_id->is_number_unsigned() ||
        reply_id->get<std::uint64_t>() != id)
        return {.kind = Kind::Protocol, .what = "response id mismatch"};

    const auto ok = parsed.find("ok");
    if (ok != parsed.end() && ok->is_boolean() && ok->get<bool>()) {
        const auto result = parsed.find("result");
        return {.kind = Kind::Result, .result = result == parsed.end() ? Json(nullptr) : *result};
    }
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string()) return {.kind = Kind::Failure, .error = error->get<std::string>()};
    return {.kind = Kind::Failure};
}

}  // namespace nuvra::sidecar_reply
