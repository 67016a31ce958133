#pragma once

#include <string_view>

namespace nuvra::simple_updater {

// The client update runner (a Windows PowerShell script, ASCII with LF line ends), as carried.
std::string_view runner_script();

}  // namespace nuvra::simple_updater
