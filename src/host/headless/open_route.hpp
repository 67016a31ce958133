#pragma once

// GET /open/<percent-encoded path>: a file the page opens, handed to the browser that shows the page
// (the headless host's form of opening a file with its program). Only what the opener may open is
// served: a regular file below the data root's `workspaces` directory, opened once, never through a link
// as its last component. Kinds a browser shows by itself (PDF, pictures, video, sound, plain text) are
// shown; every other file (Office files, web pages, archives, anything unknown) is downloaded under its
// own name. Nothing served runs script on the page's origin, and no address of the page leaves with it.
//
// The host checks the token before it hands a request here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nuvra::host {

// What a browser gets for one file.
struct OpenedFile {
    fs::Descriptor file;
    std::uint64_t size = 0;
    std::string content_type;
    // "inline; …" or "attachment; …", with the file's name.
    std::string disposition;
    // Sent as Content-Security-Policy when not empty.
    std::string security_policy;
};

// Why a file is not served: the status and the text the browser shows.
struct OpenRefusal {
    int status = 404;
    std::string text;
};

inline constexpr std::string_view kOpenRoutePrefix = "/open/";
inline constexpr std::string_view kNotOpenedText = "无法在浏览器中打开该文件：它已移动或删除，或不在Nuvra管理的工作区中。";

// The file at `path` (decoded from the request) as the browser gets it, or why not.
std::expected<OpenedFile, OpenRefusal> open_for_browser(std::string_view path,
                                                        const std::filesystem::path& workspaces_dir);

// Answers with the whole of an opened file, read through its descriptor as the browser asks for it.
void send_opened_file(httplib::Response& res, fs::Descriptor file, std::uint64_t size, std::string content_type);

// Answers one GET or HEAD of /open/… whose token was checked.
void serve_open_route(const httplib::Request& req, httplib::Response& res,
                      const std::filesystem::path& workspaces_dir);

}  // namespace nuvra::host
