#pragma once

#include <string_view>

namespace nuvra::app_info {

inline constexpr std::string_view kVersion = "2.0.0";
inline constexpr std::string_view kIdentifier = "com.orvane.ecommerce.assistant";
inline constexpr std::string_view kProductName = "Orvane电商助手";

}  // namespace nuvra::app_info
