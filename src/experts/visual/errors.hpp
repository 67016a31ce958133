#pragma once

// The visual expert's one error type, shared by its request checks, decision records and contract.

#include <expected>

#include "experts/routing/route_error.hpp"

namespace nuvra {

using VisualAgentError =
    routing::RouteError<"invalid visual request: {}", "美工语义路由返回结果不符合执行协议：{}">;

template <class T>
using VisualResult = std::expected<T, VisualAgentError>;

}  // namespace nuvra
