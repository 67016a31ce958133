#include "host/headless/page_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"

namespace nuvra::host {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kTokenChars = 64;
constexpr std::string_view kReplace = "; start the program with --new-token to replace it with a new token";

bool is_token(std::string_view text) {
    return text.size() == kTokenChars &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::unexpected<std::string> refused(const stdfs::path& file, std::string_view why) {
    return std::unexpected(fmt::format("the page token file {} {}{}", file.string(), why, kReplace));
}

// The token the file holds; nothing when there is no file.
std::expected<std::optional<std::string>, std::string> read_kept(const stdfs::path& file) {
    // Never through a link, and never waiting on a pipe put in its place.
    fs::Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return refused(file, "is a link, not the file the program wrote");
        return refused(file, fmt::format("cannot be read: {}", errno_text(errno)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return refused(file, fmt::format("cannot be read: {}", errno_text(errno)));
    if (!S_ISREG(info.st_mode)) return refused(file, "is not a regular file");
    if (info.st_uid != ::geteuid()) return refused(file, "belongs to another user");
    if ((info.st_mode & 077) != 0)
        return refused(file, fmt::format("may be read by other users (mode {:04o})", info.st_mode & 07777));
    // The file holds the token and at most a line end: one byte past that is enough to know there is more.
    auto bytes = fs::read_prefix(fd, kTokenChars + 2);
    if (!bytes) return refused(file, fmt::format("cannot be read: {}", bytes.error().display()));
    const std::string_view text = *bytes;
    const std::string_view token = text.substr(0, kTokenChars);
    if (!is_token(token)) return refused(file, "does not hold a token");
    if (const std::string_view rest = text.substr(token.size()); !rest.empty() && rest != "\n")
        return refused(file, "holds more than a token and a line end");
    return std::string(token);
}

}  // namespace

std::expected<std::string, std::string> kept_page_token(const stdfs::path& config_dir, bool renew) {
    const stdfs::path file = config_dir / kPageTokenFile;
    if (!renew) {
        auto kept = read_kept(file);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) return std::move(**kept);
    }
    auto token = crypto::random_hex(kTokenChars / 2);
    if (!token) return std::unexpected(fmt::format("no page token: {}", token.error().display()));
    if (auto made = fs::create_directories({config_dir}); made)
        return std::unexpected(fmt::format("cannot keep the page token in {}: {}", config_dir.string(), made.message()));
    if (auto written = fs::write_atomic_private(file, *token + "\n"); !written)
        return std::unexpected(fmt::format("cannot keep the page token: {}", written.error().display()));
    return std::move(*token);
}

}  // namespace nuvra::host
