#include "files/data_tools.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "files/archive.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

std::string DataToolError::display() const {
    switch (kind_) {
        case Kind::InvalidArgument: return fmt::format("invalid data operation: {}", json_record::shown_plain(message_));
        case Kind::File: return file_ ? file_->display() : message_;
        case Kind::Io: return fmt::format("data I/O failed: {}", message_);
        case Kind::Archive: return fmt::format("archive operation failed: {}", message_);
        case Kind::Document: return fmt::format("document operation failed: {}", message_);
        case Kind::Image: return fmt::format("image operation failed: {}", message_);
        case Kind::Spreadsheet: return fmt::format("spreadsheet operation failed: {}", message_);
        case Kind::MediaDependency: return fmt::format("media dependency unavailable: {}", message_);
        case Kind::MediaProcess: return fmt::format("media process failed: {}", message_);
    }
    return message_;
}

namespace data_tools {

namespace {
std::optional<std::string> named(const std::optional<stdfs::path>& path) {
    if (!path) return std::nullopt;
    return fs::path_text(*path);
}
}  // namespace

DataToolOutput result(std::string_view operation, const std::optional<stdfs::path>& source,
                      const std::optional<stdfs::path>& destination, std::uint64_t count, json_record::Json details) {
    return DataToolOutput{std::string(operation), named(source), named(destination), count,
                          std::move(details)};
}

DataToolResult<fs::Descriptor> destination_folder(const Destination& destination,
                                                  std::optional<fs::MadeItem>* made) {
    auto folder = destination.make_folder(made);
    if (folder) return std::move(*folder);
    if (folder.error().code == std::errc::too_many_symbolic_link_levels)
        return std::unexpected(
            DataToolError::file(file_tools::open_refusal(folder.error(), destination.path)));
    return std::unexpected(DataToolError::io(folder.error().code));
}

DataToolResult<fs::Descriptor> prepare_new_file(const Destination& destination) {
    auto exists = destination.exists();
    if (!exists)
        return std::unexpected(
            DataToolError::file(file_tools::open_refusal(exists.error(), destination.path)));
    if (*exists) return std::unexpected(DataToolError::invalid_argument(std::string(kDestinationExists)));
    return destination_folder(destination);
}

DataToolResult<fs::TemporaryFile> open_temporary(const fs::Descriptor& folder, const Destination& destination,
                                                 std::string_view extension) {
    auto temporary = fs::TemporaryFile::create_at(folder.get(), destination.path.parent_path(),
                                                  stdfs::path(destination.name).stem().native(),
                                                  "." + std::string(extension));
    if (!temporary) return std::unexpected(DataToolError::io(temporary.error().code));
    return std::move(*temporary);
}

DataToolResult<void> commit_temporary(fs::TemporaryFile& temporary, const fs::Descriptor& folder,
                                      const Destination& destination) {
    if (auto placed = temporary.move_into(folder.get(), destination.name, false); !placed)
        return std::unexpected(DataToolError::io_text(placed.error().display()));
    return {};
}

DataToolResult<fs::OpenedFile> opened_source(const FileToolService& files, const DataToolRequest& request) {
    if (!request.source) return std::unexpected(DataToolError::invalid_argument("source is required"));
    auto opened = files.open_existing(*request.source);
    if (!opened) return std::unexpected(DataToolError::file(opened.error()));
    return std::move(*opened);
}

DataToolResult<Destination> resolved_destination(const FileToolService& files,
                                                 const DataToolRequest& request) {
    if (!request.destination) return std::unexpected(DataToolError::invalid_argument("destination is required"));
    auto resolved = files.open_destination(*request.destination);
    if (!resolved) return std::unexpected(DataToolError::file(resolved.error()));
    return std::move(*resolved);
}

}  // namespace data_tools

DataToolResult<DataToolOutput> DataToolService::execute(const FileToolService& files,
                                                        const DataToolRequest& request) const {
    const std::string& op = request.operation;
    if (op == "archive_list") return archive::list(files, request);
    if (op == "archive_extract") return archive::extract(files, request);
    if (op == "archive_create") return archive::create(files, request);
    if (op == "document_preview") return data_tools::document_preview(files, request);
    if (op == "image_info") return data_tools::image_info(files, request);
    if (op == "media_probe") return data_tools::media_probe(files, request, media_time_limit);
    if (op == "csv_write") return data_tools::csv_write(files, request);
    if (op == "xlsx_write") return data_tools::xlsx_write(files, request);
    if (op == "image_resize") return data_tools::image_resize(files, request);
    if (op == "media_convert") return data_tools::media_convert(files, request, media_time_limit);
    return std::unexpected(DataToolError::invalid_argument("unsupported operation " + op));
}

}  // namespace nuvra
