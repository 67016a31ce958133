#pragma once

// The copywriter's one error type, shared by its router and its decision contract, with the two small
// helpers the contract builds on.

#include <expected>
#include <string>

#include "experts/routing/route_error.hpp"
#include "experts/routing/router.hpp"

namespace nuvra {

using CopywriterAgentError =
    routing::RouteError<"invalid copywriter request: {}", "copywriter router returned invalid output: {}">;

template <class T>
using CopywriterResult = std::expected<T, CopywriterAgentError>;

namespace copywriter_agent {

// None for none or a text of white space only (U+3000 included); the trimmed text otherwise.
using routing::clean;

// The InvalidOutput error that carries `reason`: every refusal of the decision contract.
CopywriterAgentError invalid(std::string reason);

}  // namespace copywriter_agent
}  // namespace nuvra
