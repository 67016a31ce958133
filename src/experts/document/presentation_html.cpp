#include "experts/document/presentation_html.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "experts/document/skill_grant.hpp"
#include "files/file_tools.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/task_engine.hpp"

namespace nuvra::document_agent {

namespace {

namespace stdfs = std::filesystem;
using namespace ipc::command_names;

constexpr std::string_view kSkill = "nuvra.document.presentation";
constexpr std::string_view kSkillLabel = "Nuvra PPT 制作";
constexpr std::string_view kFolder = "document-presentations";
constexpr std::size_t kTitleChars = 80;
constexpr unsigned kMaxCopyNumber = 9999;

constexpr std::string_view kEmpty = "PPT HTML 草稿内容为空。";
constexpr std::string_view kIncomplete = "PPT HTML 草稿不是完整的 HTML 文档。";
constexpr std::string_view kForbidden = "PPT HTML 草稿包含不允许的可执行或远程内容。";
constexpr std::string_view kTooManyCopies = "同名 PPT 源文件过多，请更换标题。";
constexpr std::string_view kNotOwned = "PPT HTML 源文件不可用或不属于当前文档专家。";
constexpr std::string_view kNoPath = "PPT HTML 源文件没有本地路径。";
constexpr std::string_view kGone = "PPT HTML 源文件已移动或删除。";
constexpr std::string_view kUnmanaged = "只能读取Nuvra PPT 技能生成的受管 HTML 源文件。";
constexpr std::string_view kEmptyFile = "PPT HTML 源文件内容为空。";
constexpr std::string_view kReadFailed = "读取 PPT HTML 源文件失败：{}";

constexpr std::array<std::string_view, 9> kFragments{"<script", "<iframe",     "<object",  "<embed",  "<form",
                                                      "@import", "javascript:", "http://", "https://"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

// White space, "on", one or more letters, optional white space, "=": an event handler attribute.
bool has_event_handler(std::string_view lower) {
    for (std::size_t at = lower.find("on"); at != std::string_view::npos; at = lower.find("on", at + 1)) {
        if (at == 0 || !is_space(lower[at - 1])) continue;
        std::size_t i = at + 2;
        const std::size_t letters = i;
        while (i < lower.size() && is_letter(lower[i])) ++i;
        if (i == letters) continue;
        while (i < lower.size() && is_space(lower[i])) ++i;
        if (i < lower.size() && lower[i] == '=') return true;
    }
    return false;
}

// A <meta> tag that carries http-equiv (a refresh can load any address).
bool has_meta_http_equiv(std::string_view lower) {
    for (std::size_t at = lower.find("<meta"); at != std::string_view::npos; at = lower.find("<meta", at + 1)) {
        const std::size_t end = lower.find('>', at);
        if (lower.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at).find("http-equiv") !=
            std::string_view::npos)
            return true;
    }
    return false;
}

// A protocol-relative address: "//" right after "=", a quote or "url(".
bool has_protocol_relative(std::string_view lower) {
    for (std::size_t at = lower.find("//"); at != std::string_view::npos; at = lower.find("//", at + 1)) {
        if (at == 0) continue;
        const char before = lower[at - 1];
        if (before == '=' || before == '"' || before == '\'' || (at >= 4 && lower.substr(at - 4, 4) == "url("))
            return true;
    }
    return false;
}

// A character reference inside an href, src or xlink:href value, where it could hide a scheme.
bool has_hidden_reference(std::string_view lower) {
    for (const std::string_view name : {"href", "src"}) {
        for (std::size_t at = lower.find(name); at != std::string_view::npos; at = lower.find(name, at + 1)) {
            std::size_t i = at + name.size();
            while (i < lower.size() && is_space(lower[i])) ++i;
            if (i >= lower.size() || lower[i] != '=') continue;
            ++i;
            while (i < lower.size() && is_space(lower[i])) ++i;
            if (i >= lower.size()) continue;
            const char quote = lower[i];
            std::size_t end;
            if (quote == '"' || quote == '\'') {
                end = lower.find(quote, i + 1);
            } else {
                end = i;
                while (end < lower.size() && !is_space(lower[end]) && lower[end] != '>') ++end;
            }
            const std::string_view value = lower.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            if (value.find("&#") != std::string_view::npos) return true;
        }
    }
    return false;
}

std::expected<void, std::string> skill_gate(const CommandContext& ctx, const std::string& expert_id) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    return ensure_document_skill_granted(**store, expert_id, kSkill, kSkillLabel);
}

Reply save_document_presentation_html(const CommandContext& ctx, const std::string& expert_id,
                                      SavePresentationHtmlRequest request) {
    if (auto granted = skill_gate(ctx, expert_id); !granted) return std::unexpected(granted.error());
    const std::string_view html = text::trim(request.html);
    if (auto valid = validate_managed_presentation_html(html); !valid) return std::unexpected(valid.error());
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());

    // Written below the workspaces, never by a path.
    const std::string name = html_file_name(request.title);
    auto target = Destination::below((*paths)->workspaces_dir,
                                     stdfs::path(std::string(kFolder)) / html_task_folder(request.task_id) / name);
    if (!target) return std::unexpected(target.error().display());
    if (auto written = target->replace_with(html); !written) return std::unexpected(written.error().display());

    SavedPresentationHtml saved{.name = name, .path = text::lossy_utf8(target->path.native()),
                                .desktop_path = std::nullopt, .size_bytes = html.size()};
    if (request.save_to_desktop) {
        auto desktop = ctx.shell.desktop_dir();
        if (!desktop) return std::unexpected(std::move(desktop.error()));
        auto copy = copy_presentation_html_to_directory(*desktop, name, html);
        if (!copy) return std::unexpected(std::move(copy.error()));
        saved.desktop_path = text::lossy_utf8(copy->native());
    }
    return json_record::write(saved);
}

Reply read_document_presentation_html(const CommandContext& ctx, const std::string& expert_id,
                                      const std::string& attachment_id) {
    if (auto granted = skill_gate(ctx, expert_id); !granted) return std::unexpected(granted.error());
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto attachment = attachment_cache_rows::attachment_for_expert(**store, attachment_id, expert_id);
    if (!attachment) return std::unexpected(std::string(kNotOwned));
    const std::optional<std::string>& local = attachment->local_path ? attachment->local_path : attachment->source_path;
    if (!local) return std::unexpected(std::string(kNoPath));
    // The file is opened once and judged where it lies; only what was opened is read.
    auto opened = fs::open_regular(*local);
    if (!opened && opened.error().kind == fs::FsError::Kind::Io &&
        opened.error().code == std::errc::no_such_file_or_directory)
        return std::unexpected(std::string(kGone));
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());
    std::error_code ec;
    const stdfs::path folder = stdfs::canonical((*paths)->workspaces_dir / kFolder, ec);
    if (ec) return std::unexpected(ec.message());
    if (!opened) {
        // A pipe, a device, a kernel file or a path that turned into a link is no managed source.
        const fs::FsError& error = opened.error();
        if (error.kind != fs::FsError::Kind::Io || error.code == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(std::string(kUnmanaged));
        return std::unexpected(text::fill(kReadFailed, error.display()));
    }
    const stdfs::path& file = opened->path;
    if (file.extension() != ".html" || !fs::is_inside(file, folder) || file == folder)
        return std::unexpected(std::string(kUnmanaged));
    if (opened->size == 0) return std::unexpected(std::string(kEmptyFile));
    auto content = fs::read_prefix(opened->fd, opened->size);
    if (!content) return std::unexpected(text::fill(kReadFailed, content.error().display()));
    if (!text::is_valid_utf8(*content)) return std::unexpected(text::fill(kReadFailed, "stream did not contain valid UTF-8"));
    if (auto valid = validate_managed_presentation_html(text::trim(*content)); !valid) return std::unexpected(valid.error());
    return nlohmann::json(*content);
}

}  // namespace

std::expected<void, std::string> validate_managed_presentation_html(std::string_view html) {
    if (html.empty()) return std::unexpected(std::string(kEmpty));
    if (html.size() < 15 || text::ascii_lower(html.substr(0, 15)) != "<!doctype html>") return std::unexpected(std::string(kIncomplete));
    const std::string lower = text::ascii_lower(html);
    for (const std::string_view fragment : kFragments)
        if (lower.find(fragment) != std::string::npos) return std::unexpected(std::string(kForbidden));
    if (has_event_handler(lower) || has_meta_http_equiv(lower) || lower.find("<base") != std::string::npos ||
        has_protocol_relative(lower) || has_hidden_reference(lower))
        return std::unexpected(std::string(kForbidden));
    return {};
}

std::string html_task_folder(std::string_view task_id) {
    std::string out;
    for (std::size_t i = 0; i < task_id.size();) {
        const text::Utf8Char c = text::decode_at(task_id, i);
        const bool kept = c.code_point < 0x80 && (std::isalnum(static_cast<int>(c.code_point)) || c.code_point == '-');
        out.push_back(kept ? static_cast<char>(c.code_point) : '_');
        i += c.length;
    }
    return fs::fit_name_part(out);
}

std::string html_file_name(std::string_view title) {
    static constexpr std::string_view kSuffix = "-可编辑源.html";
    std::string safe = fs::fit_name_part(text::truncate_chars(title, kTitleChars), kSuffix.size());
    for (char& c : safe)
        if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
    return safe + std::string(kSuffix);
}

std::expected<stdfs::path, std::string> copy_presentation_html_to_directory(const stdfs::path& directory,
                                                                            std::string_view file_name,
                                                                            std::string_view html) {
    if (std::error_code ec; (stdfs::create_directories(directory, ec), ec)) return std::unexpected(ec.message());
    auto place = Destination::below(directory, std::string(file_name));
    if (!place) return std::unexpected(place.error().code.message());
    auto made = place->new_file();
    if (!made) return std::unexpected(made.error().code.message());
    if (!fs::write_all(made->file.fd().get(), html) || ::fdatasync(made->file.fd().get()) != 0 ||
        made->file.fd().close() != 0)
        return std::unexpected(std::error_code(errno, std::system_category()).message());
    // The name itself, then "<stem>-1.html" … "<stem>-9999.html": never over a file that is there.
    auto copy = place->put(*made, FreeNames{fs::NameStyle::Hyphen, 1, kMaxCopyNumber});
    if (!copy) {
        if (copy.error().kind == fs::FsError::Kind::NoFreeName) return std::unexpected(std::string(kTooManyCopies));
        return std::unexpected(copy.error().code.message());
    }
    return *copy;
}

void register_presentation_html_commands(ipc::CommandTable& table) {
    table.add("save_document_presentation_html", CommandKind::Sync, {"expertId", "request"},
              save_document_presentation_html);
    table.add("read_document_presentation_html", CommandKind::Sync, {"expertId", "attachmentId"},
              read_document_presentation_html);
}

}  // namespace nuvra::document_agent
