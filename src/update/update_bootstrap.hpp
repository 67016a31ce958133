#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/errors.hpp"

namespace nuvra::update_bootstrap {

// The update configuration compiled into this build: JSON "null" unless the build sets one.
std::string_view builtin_config();

// Checks a built-in configuration object against the second-generation contract; the error text says why.
std::expected<void, IoError> validate(std::string_view builtin_text);

// Places the built-in configuration as update.json in `config_dir` when nothing stands there yet.
// Answers whether it wrote the file.
std::expected<bool, IoError> initialize(const std::filesystem::path& config_dir);
// The same with the configuration text given.
std::expected<bool, IoError> initialize(const std::filesystem::path& config_dir, std::string_view builtin_text);

}  // namespace nuvra::update_bootstrap
