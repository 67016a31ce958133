#pragma once

// The secret a browser page of the headless host shows with each request, kept per data root so that the
// page's address (and a bookmark of it) goes on working after the program is started again.
//
// It is kept in the data root's config folder as "headless-token": 64 lower-case hex characters and a
// line end, in a regular file of the user's own that nobody else may read (mode 0600). The file is
// written whole under a new name, created with that mode, and renamed into place. One that is a link,
// another user's, open to other users, not a token or holding more than the token and a line end is
// refused, never used or followed: the program says what is wrong and that --new-token replaces it.

#include <expected>
#include <filesystem>
#include <string>

namespace nuvra::host {

inline constexpr std::string_view kPageTokenFile = "headless-token";

// The kept token of the data root whose config folder is `config_dir`; a new one, kept from now on, when
// there is none yet or `renew` asks for one.
std::expected<std::string, std::string> kept_page_token(const std::filesystem::path& config_dir, bool renew);

}  // namespace nuvra::host
