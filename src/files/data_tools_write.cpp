// The writing data tools: CSV and XLSX tables, resized images and media conversions. Each result is
// written to a temporary file in the folder holding the destination, reached below its root (a file
// without a name where the file system allows), and put on the destination as that very file only when
// complete; ffmpeg writes into a folder of its own there.

#include <unistd.h>
#include <vips/vips.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "common/c_handle.hpp"
#include "common/ffmpeg.hpp"
#include "common/text.hpp"
#include "files/data_tools.hpp"
#include "files/data_tools_image.hpp"

namespace nuvra::data_tools {

namespace stdfs = std::filesystem;
using Json = json_record::Json;
using Rows = std::vector<std::vector<std::string>>;

namespace {

constexpr std::size_t kMaxRows = 100'000;
constexpr std::size_t kMaxCells = 1'000;
constexpr std::size_t kMaxCellChars = 32'767;

DataToolError spreadsheet(std::string message) {
    return DataToolError::of(DataToolError::Kind::Spreadsheet, std::move(message));
}

// A validated table, the checked destination it goes to and the open folder that holds it.
struct TableTarget {
    const Rows* rows;
    Destination destination;
    fs::Descriptor folder;
};

DataToolResult<TableTarget> table_target(const FileToolService& files, const DataToolRequest& request) {
    auto rows = validated_rows(request);
    if (!rows) return std::unexpected(rows.error());
    auto destination = resolved_destination(files, request);
    if (!destination) return std::unexpected(destination.error());
    auto folder = prepare_new_file(*destination);
    if (!folder) return std::unexpected(folder.error());
    return TableTarget{*rows, std::move(*destination), std::move(*folder)};
}

// CSV records written through a buffer onto a descriptor.
class CsvWriter {
  public:
    explicit CsvWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes + 4096); }

    DataToolResult<void> record(const std::vector<std::string>& cells) {
        // A row without cells is written as one empty field, as a row of one empty cell is.
        const std::size_t fields = cells.empty() ? 1 : cells.size();
        if (!first_fields_) {
            first_fields_ = fields;
        } else if (fields != *first_fields_) {
            return std::unexpected(spreadsheet(fmt::format(
                "CSV error: found record with {} fields, but the previous record has {} fields", fields,
                *first_fields_)));
        }
        if (fields == 1 && (cells.empty() || cells.front().empty())) {
            buffer_.append("\"\"\n");
        } else {
            for (std::size_t index = 0; index < cells.size(); ++index) {
                if (index > 0) buffer_.push_back(',');
                field(cells[index]);
            }
            buffer_.push_back('\n');
        }
        if (buffer_.size() >= kBufferBytes) {
            if (auto written = drain(); !written) return std::unexpected(spreadsheet(written.error()));
        }
        return {};
    }

    DataToolResult<void> flush() {
        if (auto written = drain(); !written) return std::unexpected(DataToolError::io_text(written.error()));
        return {};
    }

  private:
    static constexpr std::size_t kBufferBytes = 256 * 1024;

    void field(const std::string& cell) {
        if (cell.find_first_of(",\"\r\n") == std::string::npos) {
            buffer_.append(cell);
            return;
        }
        buffer_.push_back('"');
        for (char c : cell) {
            if (c == '"') buffer_.push_back('"');
            buffer_.push_back(c);
        }
        buffer_.push_back('"');
    }

    std::expected<void, std::string> drain() {
        std::string_view pending = buffer_;
        while (!pending.empty()) {
            const ssize_t written = ::write(fd_, pending.data(), pending.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(std::string(std::strerror(errno)));
            }
            pending.remove_prefix(static_cast<std::size_t>(written));
        }
        buffer_.clear();
        return {};
    }

    int fd_;
    std::string buffer_;
    std::optional<std::size_t> first_fields_;
};

// The savers of the formats the data tools write, by the destination's extension. An extension that
// names no writable format is refused before anything is written.
DataToolResult<images::Format> output_format(const stdfs::path& destination) {
    if (auto format = images::from_extension(destination)) return *format;
    const std::string extension = text::ascii_lower(destination.extension().string());
    if (extension.empty()) return std::unexpected(image_error("the destination has no image file extension"));
    static constexpr std::string_view kUnwritable[] = {".bmp", ".tif", ".tiff", ".ico", ".avif", ".heic", ".heif"};
    for (std::string_view unwritable : kUnwritable)
        if (extension == unwritable)
            return std::unexpected(image_error(fmt::format("the image format {} cannot be written", extension.substr(1))));
    return std::unexpected(image_error(fmt::format("{} names no image format", extension.substr(1))));
}

int save(VipsImage* image, VipsTarget* target, images::Format format) {
    switch (format) {
        case images::Format::Png: return vips_pngsave_target(image, target, nullptr);
        case images::Format::Jpeg: return vips_jpegsave_target(image, target, nullptr);
        case images::Format::Gif: return vips_gifsave_target(image, target, nullptr);
        case images::Format::Webp: return vips_webpsave_target(image, target, nullptr);
    }
    return -1;
}

// Names of a series in the order of their numbers: runs of digits compare by their value (frame2 before
// frame10), everything else byte by byte.
bool series_order(std::string_view a, std::string_view b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t end_a = i;
            std::size_t end_b = j;
            while (end_a < a.size() && digit(a[end_a])) ++end_a;
            while (end_b < b.size() && digit(b[end_b])) ++end_b;
            std::string_view run_a = a.substr(i, end_a - i);
            std::string_view run_b = b.substr(j, end_b - j);
            const auto value = [](std::string_view run) {
                const std::size_t first = run.find_first_not_of('0');
                return first == std::string_view::npos ? std::string_view() : run.substr(first);
            };
            const std::string_view value_a = value(run_a);
            const std::string_view value_b = value(run_b);
            if (value_a.size() != value_b.size()) return value_a.size() < value_b.size();
            if (value_a != value_b) return value_a < value_b;
            if (run_a != run_b) return run_a < run_b;
            i = end_a;
            j = end_b;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

DataToolResult<const Rows*> validated_rows(const DataToolRequest& request) {
    if (!request.rows) return std::unexpected(DataToolError::invalid_argument("rows are required"));
    const Rows& rows = *request.rows;
    bool too_large = rows.size() > kMaxRows;
    for (std::size_t index = 0; !too_large && index < rows.size(); ++index) too_large = rows[index].size() > kMaxCells;
    if (too_large) return std::unexpected(DataToolError::invalid_argument("table exceeds 100000 rows or 1000 columns"));
    return &rows;
}

DataToolResult<DataToolOutput> csv_write(const FileToolService& files, const DataToolRequest& request) {
    auto target = table_target(files, request);
    if (!target) return std::unexpected(target.error());
    auto temporary = open_temporary(target->folder, target->destination, "csv.part");
    if (!temporary) return std::unexpected(spreadsheet(temporary.error().message()));

    CsvWriter writer(temporary->fd().get());
    for (const auto& row : *target->rows)
        if (auto written = writer.record(row); !written) return std::unexpected(written.error());
    if (auto flushed = writer.flush(); !flushed) return std::unexpected(flushed.error());
    if (auto committed = commit_temporary(*temporary, target->folder, target->destination); !committed)
        return std::unexpected(committed.error());
    return result("csv_write", std::nullopt, target->destination.path, target->rows->size(), Json::object());
}

DataToolResult<DataToolOutput> xlsx_write(const FileToolService& files, const DataToolRequest& request) {
    auto target = table_target(files, request);
    if (!target) return std::unexpected(target.error());
    // The workbook writer opens a path: it gets the temporary file opened here without following links.
    auto temporary = open_temporary(target->folder, target->destination, "xlsx.part");
    if (!temporary) return std::unexpected(spreadsheet(temporary.error().message()));
    const std::string through_descriptor = temporary->reopen_path();

    CHandle<lxw_workbook, workbook_close> workbook(workbook_new(through_descriptor.c_str()));
    if (!workbook) return std::unexpected(spreadsheet("cannot create the workbook"));
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), nullptr);
    if (!sheet) return std::unexpected(spreadsheet("cannot add a worksheet"));

    const Rows& rows = *target->rows;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const std::string& cell = rows[r][c];
            if (cell.empty()) continue;
            if (cell.size() > kMaxCellChars && text::count_chars(cell) > kMaxCellChars)
                return std::unexpected(spreadsheet("String exceeds Excel's limit of 32,767 characters."));
            const lxw_error written = worksheet_write_string(sheet, static_cast<lxw_row_t>(r),
                                                             static_cast<lxw_col_t>(c), cell.c_str(), nullptr);
            if (written != LXW_NO_ERROR) return std::unexpected(spreadsheet(lxw_strerror(written)));
        }
    }
    const lxw_error saved = workbook_close(workbook.release());
    if (saved != LXW_NO_ERROR) return std::unexpected(spreadsheet(lxw_strerror(saved)));
    if (auto committed = commit_temporary(*temporary, target->folder, target->destination); !committed)
        return std::unexpected(committed.error());
    return result("xlsx_write", std::nullopt, target->destination.path, rows.size(), Json::object());
}

DataToolResult<DataToolOutput> image_resize(const FileToolService& files, const DataToolRequest& request) {
    auto source = opened_source(files, request);
    if (!source) return std::unexpected(source.error());
    auto destination = resolved_destination(files, request);
    if (!destination) return std::unexpected(destination.error());
    auto folder = prepare_new_file(*destination);
    if (!folder) return std::unexpected(folder.error());
    if (!request.width || *request.width == 0) return std::unexpected(DataToolError::invalid_argument("width is required"));
    if (!request.height || *request.height == 0)
        return std::unexpected(DataToolError::invalid_argument("height is required"));

    const auto input_format = images::from_extension(source->path);
    if (!input_format) {
        const std::string extension = source->path.extension().string();
        return std::unexpected(image_error(extension.empty() ? "the source has no image file extension"
                                                             : fmt::format("{} names no readable image format",
                                                                           text::lossy_utf8(extension.substr(1)))));
    }
    auto opened = images::open(source->reopen_path(), *input_format);
    if (!opened) return std::unexpected(opened.error());
    vips::Ref<VipsImage> image = std::move(*opened);
    auto format = output_format(destination->path);
    if (!format) return std::unexpected(format.error());

    const double width = vips_image_get_width(image.get());
    const double height = vips_image_get_height(image.get());
    const double ratio = std::min(*request.width / width, *request.height / height);
    const auto new_width = std::max<long>(1, std::lround(width * ratio));
    const auto new_height = std::max<long>(1, std::lround(height * ratio));
    if (!vips::within_limits(static_cast<std::uint64_t>(new_width), static_cast<std::uint64_t>(new_height)))
        return std::unexpected(image_error(
            fmt::format("resized image of {}x{} pixels exceeds the limit of {} pixels a side and {} in all",
                        new_width, new_height, vips::kMaxSide, vips::kMaxPixels)));
    if (new_width != static_cast<long>(width) || new_height != static_cast<long>(height)) {
        VipsImage* resized = nullptr;
        if (vips_resize(image.get(), &resized, static_cast<double>(new_width) / width, "vscale",
                        static_cast<double>(new_height) / height, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
            return std::unexpected(image_error(vips::take_error()));
        image = vips::Ref<VipsImage>(resized);
        // The resampler rounds its own way; the size written is exactly the one computed here.
        if (vips_image_get_width(image.get()) != new_width || vips_image_get_height(image.get()) != new_height) {
            VipsImage* fitted = nullptr;
            if (vips_embed(image.get(), &fitted, 0, 0, static_cast<int>(new_width), static_cast<int>(new_height),
                           "extend", VIPS_EXTEND_COPY, nullptr) != 0)
                return std::unexpected(image_error(vips::take_error()));
            image = vips::Ref<VipsImage>(fitted);
        }
    }

    auto temporary = open_temporary(*folder, *destination, "image.part");
    if (!temporary) return std::unexpected(image_error(temporary.error().message()));
    {
        vips::Ref<VipsTarget> target(vips_target_new_to_descriptor(temporary->fd().get()));
        if (!target) return std::unexpected(image_error(vips::take_error()));
        if (save(image.get(), target.get(), *format) != 0) return std::unexpected(image_error(vips::take_error()));
    }
    if (auto committed = commit_temporary(*temporary, *folder, *destination); !committed)
        return std::unexpected(committed.error());
    return result("image_resize", source->path, destination->path, 1,
                  Json{{"width", new_width}, {"height", new_height}});
}

DataToolResult<DataToolOutput> media_convert(const FileToolService& files, const DataToolRequest& request,
                                             std::chrono::milliseconds time_limit) {
    auto source = opened_source(files, request);
    if (!source) return std::unexpected(source.error());
    auto destination = resolved_destination(files, request);
    if (!destination) return std::unexpected(destination.error());
    auto folder = prepare_new_file(*destination);
    if (!folder) return std::unexpected(folder.error());

    // ffmpeg writes into a folder of its own beside the destination (common/ffmpeg), under the names it
    // gives at the destination; each file it made is then put in place as the file it is, replacing nothing.
    // Nothing stands there yet, so "-n" changes nothing but that ffmpeg refuses a name that something holds.
    auto output = ffmpeg::OutputFolder::create(folder->get(), destination->name);
    if (!output) return std::unexpected(DataToolError::io_text(output.error().display()));

    std::vector<std::string> argv{ffmpeg::program(), "-hide_banner", "-loglevel", "error"};
    const ffmpeg::OpenedInput input(*source);
    argv.insert(argv.end(), input.argv.begin(), input.argv.end());
    argv.insert(argv.end(), {"-n", output->output()});
    auto ran = run_media_program(std::move(argv), time_limit);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->success)
        return std::unexpected(DataToolError::of(
            DataToolError::Kind::MediaProcess,
            output->named(input.named(ran->stderr_text), destination->path.parent_path())));
    auto placed = output->place();
    if (!placed) {
        if (placed.error().code == std::errc::file_exists)
            return std::unexpected(DataToolError::invalid_argument(std::string(kDestinationExists)));
        return std::unexpected(DataToolError::io_text(placed.error().display()));
    }
    // The answer names what ffmpeg made. One file under the destination's name is the answer as ever. Else
    // (a pattern such as frame%d.png, a playlist with its segments) `files` lists each file made, the
    // destination's own name first and a series in the order of its numbers, `count` is their number, and
    // the destination is the first of them: never a name that holds nothing.
    std::vector<std::string> made = std::move(*placed);
    std::ranges::sort(made, [&](const std::string& a, const std::string& b) {
        if ((a == destination->name) != (b == destination->name)) return a == destination->name;
        return series_order(a, b);
    });
    Json details{{"format", request.format ? Json(*request.format) : Json(nullptr)}};
    if (made.size() == 1 && made.front() == destination->name)
        return result("media_convert", source->path, destination->path, 1, std::move(details));
    const stdfs::path folder_path = destination->path.parent_path();
    Json made_paths = Json::array();
    for (const std::string& name : made) made_paths.push_back(fs::path_text(folder_path / name));
    details["files"] = std::move(made_paths);
    std::optional<stdfs::path> first;
    if (!made.empty()) first = folder_path / made.front();
    return result("media_convert", source->path, first, made.size(), std::move(details));
}

}  // namespace nuvra::data_tools
