#include "host/headless/open_route.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "common/http.hpp"
#include "common/text.hpp"
#include "host/opener.hpp"

namespace nuvra::host {

namespace stdfs = std::filesystem;

namespace {

// The kinds a browser shows by itself, by extension. A shown file other than a PDF is also put in a
// sandbox: it has no origin of its own and runs no script. (The browser's PDF viewer does not run in a
// sandbox, and a PDF runs no script of the page's origin.)
struct ShownKind {
    std::string_view extension;
    std::string_view content_type;
};

constexpr ShownKind kShown[] = {
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".wav", "audio/wav"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
    {".csv", "text/plain; charset=utf-8"},
    {".json", "text/plain; charset=utf-8"},
};

const ShownKind* shown_kind(const stdfs::path& path) {
    const std::string extension = text::ascii_lower(path.extension().string());
    for (const auto& kind : kShown)
        if (extension == kind.extension) return &kind;
    return nullptr;
}

// RFC 6266: the name as UTF-8 (RFC 8187), with a plain fallback of its ASCII letters for browsers that
// read only that.
std::string disposition(std::string_view type, const stdfs::path& path) {
    const std::string name = text::lossy_utf8(path.filename().string());
    std::string fallback;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        fallback.push_back(u >= 0x20 && u < 0x7f && c != '"' && c != '\\' ? c : '_');
    }
    return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", type, fallback, http::percent_encode(name));
}

}  // namespace

std::expected<OpenedFile, OpenRefusal> open_for_browser(std::string_view path, const stdfs::path& workspaces_dir) {
    const OpenRefusal not_opened{404, std::string(kNotOpenedText)};
    // The opener's own scope, a file strictly below the workspaces, checked on the file as opened: what
    // is read is what was checked.
    auto file = opener::open_in_scope(stdfs::path(path), workspaces_dir);
    if (!file) return std::unexpected(not_opened);
    const stdfs::path where = file->path;
    OpenedFile opened{std::move(file->fd), file->size, {}, {}, {}};
    if (const ShownKind* kind = shown_kind(where)) {
        opened.content_type = std::string(kind->content_type);
        opened.disposition = disposition("inline", where);
        if (kind->extension != ".pdf") opened.security_policy = "sandbox";
    } else {
        opened.content_type = "application/octet-stream";
        opened.disposition = disposition("attachment", where);
        opened.security_policy = "sandbox";
    }
    return opened;
}

void send_opened_file(httplib::Response& res, fs::Descriptor file, std::uint64_t size, std::string content_type) {
    auto held = std::make_shared<fs::Descriptor>(std::move(file));
    res.set_content_provider(static_cast<std::size_t>(size), std::move(content_type),
                             [held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 char buffer[64 * 1024];
                                 while (length > 0) {
                                     const ssize_t got = ::pread(held->get(), buffer, std::min(length, sizeof buffer),
                                                                 static_cast<off_t>(offset));
                                     if (got < 0 && errno == EINTR) continue;
                                     if (got <= 0 || !sink.write(buffer, static_cast<std::size_t>(got))) return false;
                                     offset += static_cast<std::size_t>(got);
                                     length -= static_cast<std::size_t>(got);
                                 }
                                 return true;
                             });
}

void serve_open_route(const httplib::Request& req, httplib::Response& res, const stdfs::path& workspaces_dir) {
    res.set_header("Cache-Control", "no-store");
    // The address of this answer carries the page's token: it is never sent on as a referrer.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    std::string_view target = req.target;
    target = target.substr(0, target.find('?'));
    std::optional<std::string> path;
    if (target.starts_with(kOpenRoutePrefix)) path = http::percent_decode(target.substr(kOpenRoutePrefix.size()));
    auto opened = path ? open_for_browser(*path, workspaces_dir)
                       : std::expected<OpenedFile, OpenRefusal>(std::unexpected(OpenRefusal{400, std::string(kNotOpenedText)}));
    if (!opened) {
        res.status = opened.error().status;
        res.set_content(opened.error().text, "text/plain; charset=utf-8");
        return;
    }
    res.set_header("Content-Disposition", opened->disposition);
    if (!opened->security_policy.empty()) res.set_header("Content-Security-Policy", opened->security_policy);
    send_opened_file(res, std::move(opened->file), opened->size, std::move(opened->content_type));
}

}  // namespace nuvra::host
