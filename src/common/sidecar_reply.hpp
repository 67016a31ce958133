#pragma once

// One reply line of a sidecar that answers each request line with {"id", "ok", "result" | "error"}.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nuvra::sidecar_reply {

enum class Kind {
    Result,    // "ok" is true: `result` holds "result" (null when absent)
    Failure,   // "ok" is not true: `error` holds the sidecar's "error" text when it gave one
    Io,        // the line is not valid UTF-8; `what` says so
    Protocol,  // the line is not JSON, or not the answer to this request; `what` says why
};

struct Reply {
    Kind kind = Kind::Protocol;
    nlohmann::json result;
    std::optional<std::string> error;
    std::string what;
};

// Reads `line` as the reply to request `id`.
Reply read(const std::string& line, std::uint64_t id);

}  // namespace nuvra::sidecar_reply
