#pragma once

// The store manager's one error type, shared by its router, decision contract, record checks and
// category resolver.

#include <expected>

#include "experts/routing/route_error.hpp"

namespace nuvra {

using StoreManagerAgentError = routing::RouteError<"invalid store manager request: {}",
                                                   "store manager router returned invalid output: {}">;

template <class T>
using StoreManagerResult = std::expected<T, StoreManagerAgentError>;

}  // namespace nuvra
