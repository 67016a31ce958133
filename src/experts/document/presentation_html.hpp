#pragma once

// The editable HTML source of a deck: its safety rules, the managed file under the workspaces (one per
// task and title, replaced by a later save), the desktop copy under a free name, and the two commands
// that save and read it back.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_record.hpp"
#include "ipc/command.hpp"

namespace nuvra {

struct SavePresentationHtmlRequest {
    std::string task_id;
    std::string title;
    std::string html;
    bool save_to_desktop = false;

    static constexpr std::string_view record_name = "SavePresentationHtmlRequest";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = SavePresentationHtmlRequest;
        return std::tuple{field("taskId", &R::task_id), field("title", &R::title), field("html", &R::html),
                          field("saveToDesktop", &R::save_to_desktop)};
    }
};

struct SavedPresentationHtml {
    std::string name;
    std::string path;
    std::optional<std::string> desktop_path;
    std::uint64_t size_bytes = 0;

    static constexpr std::string_view record_name = "SavedPresentationHtml";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = SavedPresentationHtml;
        return std::tuple{field("name", &S::name), field("path", &S::path), field("desktopPath", &S::desktop_path),
                          field("sizeBytes", &S::size_bytes)};
    }
};

namespace document_agent {

// The checks of an already trimmed source: a complete document ("<!doctype html>" first, any case) with
// no scripts, frames, forms, event handlers, refresh or base elements, and no remote or hidden address.
std::expected<void, std::string> validate_managed_presentation_html(std::string_view html);

// `taskId` with every character other than an ASCII letter, digit or "-" as "_".
std::string html_task_folder(std::string_view task_id);
// The first 80 characters of the title, `"*/:<>?\|` as "_", then "-可编辑源.html".
std::string html_file_name(std::string_view title);

// Writes `html` as a new file in `directory`: the file name, or "{stem}-{n}.html" for the first free n
// from 1 to 9999; an existing file is never replaced.
std::expected<std::filesystem::path, std::string> copy_presentation_html_to_directory(
    const std::filesystem::path& directory, std::string_view file_name, std::string_view html);

// save_document_presentation_html and read_document_presentation_html (synchronous).
void register_presentation_html_commands(ipc::CommandTable& table);

}  // namespace document_agent
}  // namespace nuvra
