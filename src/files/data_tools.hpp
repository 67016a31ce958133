#pragma once

// The data tools: archives, documents, images, media and tables inside the folders the file tools may
// reach. Every path passes the file tool service; nothing here holds state.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "files/file_tools.hpp"

namespace nuvra {

struct DataToolRequest {
    std::string operation;
    std::optional<std::string> source;
    std::optional<std::vector<std::string>> sources;
    std::optional<std::string> destination;
    std::optional<std::vector<std::vector<std::string>>> rows;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> format;

    static constexpr std::string_view record_name = "DataToolRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("operation", &DataToolRequest::operation),
                          json_record::field("source", &DataToolRequest::source),
                          json_record::field("sources", &DataToolRequest::sources),
                          json_record::field("destination", &DataToolRequest::destination),
                          json_record::field("rows", &DataToolRequest::rows),
                          json_record::field("width", &DataToolRequest::width),
                          json_record::field("height", &DataToolRequest::height),
                          json_record::field("format", &DataToolRequest::format)};
    }
};

struct DataToolOutput {
    std::string operation;
    std::optional<std::string> source;
    std::optional<std::string> destination;
    std::uint64_t count = 0;
    json_record::Json details = json_record::Json::object();

    static constexpr std::string_view record_name = "DataToolOutput";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("operation", &DataToolOutput::operation),
                          json_record::field("source", &DataToolOutput::source),
                          json_record::field("destination", &DataToolOutput::destination),
                          json_record::field("count", &DataToolOutput::count),
                          json_record::field("details", &DataToolOutput::details)};
    }
};

class DataToolError {
  public:
    enum class Kind : std::uint8_t {
        InvalidArgument,
        File,
        Io,
        Archive,
        Document,
        Image,
        Spreadsheet,
        MediaDependency,
        MediaProcess,
    };

    static DataToolError invalid_argument(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
    static DataToolError file(FileToolError error) { return DataToolError(std::move(error)); }
    static DataToolError io(std::error_code code) { return {Kind::Io, code.message()}; }
    static DataToolError io_text(std::string message) { return {Kind::Io, std::move(message)}; }
    static DataToolError archive(std::string message) { return {Kind::Archive, std::move(message)}; }
    static DataToolError of(Kind kind, std::string message) { return {kind, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The carried file tool error of a File error.
    const std::optional<FileToolError>& file_error() const { return file_; }
    std::string display() const;

  private:
    DataToolError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    explicit DataToolError(FileToolError error) : kind_(Kind::File), file_(std::move(error)) {}

    Kind kind_;
    std::string message_;
    std::optional<FileToolError> file_;
};

template <class T>
using DataToolResult = std::expected<T, DataToolError>;

namespace data_tools {

inline constexpr std::string_view kDestinationExists = "destination already exists";

// The operations of "data.read" and of "data.write", in their definitions' order.
inline constexpr std::array<std::string_view, 4> kReadOperations{"archive_list", "document_preview", "image_info",
                                                                  "media_probe"};
inline constexpr std::array<std::string_view, 6> kWriteOperations{"archive_extract", "archive_create", "csv_write",
                                                                   "xlsx_write",      "image_resize",   "media_convert"};

// Every output: paths written as text with bytes that are not UTF-8 replaced by U+FFFD.
DataToolOutput result(std::string_view operation, const std::optional<std::filesystem::path>& source,
                      const std::optional<std::filesystem::path>& destination, std::uint64_t count,
                      json_record::Json details);

// The folder that holds `destination`, made where missing below its root ("path is outside authorized
// directories" when a folder on the way has become a link, else Io). `made`, when given, records the
// folders made on the way (Destination::make_folder), for a clean-up to remove them again.
DataToolResult<fs::Descriptor> destination_folder(const Destination& destination,
                                                  std::optional<fs::MadeItem>* made = nullptr);

// The step before writing a new file: refuses anything at `destination` (a link whose target exists
// included) with "destination already exists", then makes its parent folders (destination_folder); the
// folder that holds it, which the file is made and renamed in.
DataToolResult<fs::Descriptor> prepare_new_file(const Destination& destination);

// The temporary file a created file is written to (fs::TemporaryFile::create_at): a new file in `folder`,
// the open folder holding the destination, without a name where the file system allows, else named after
// the destination's stem with `extension` after a random part ("t.csv" with "csv.part":
// "t.XXXXXX.csv.part"), created exclusively, never through a link. It goes on every failure.
DataToolResult<fs::TemporaryFile> open_temporary(const fs::Descriptor& folder, const Destination& destination,
                                                 std::string_view extension);

// Puts a finished temporary file onto the destination in `folder` as the file it wrote
// (fs::TemporaryFile::move_into), only while nothing stands there.
DataToolResult<void> commit_temporary(fs::TemporaryFile& temporary, const fs::Descriptor& folder,
                                      const Destination& destination);

// The request's source opened once by the file tool service (FileToolService::open_existing): a regular
// file inside the roots, read only through its descriptor ("source is required" without one).
DataToolResult<fs::OpenedFile> opened_source(const FileToolService& files, const DataToolRequest& request);
// The request's destination resolved and reached below its root by the file tool service
// (FileToolService::open_destination; "destination is required" without one).
DataToolResult<Destination> resolved_destination(const FileToolService& files,
                                                 const DataToolRequest& request);

// How long ffprobe and ffmpeg may run before they are killed: the data tools' own time limit.
inline constexpr std::chrono::milliseconds kMediaTimeLimit{900'000};

// Runs ffprobe or ffmpeg (`argv`, the program as common/ffmpeg names it, its input as common/ffmpeg gives
// it) to its end with both outputs captured: MediaDependency when it cannot start, MediaProcess "timed out
// after {} s" once it has been killed and reaped after `time_limit`.
struct MediaRun {
    bool success = false;
    std::string stdout_text;
    std::string stderr_text;  // invalid UTF-8 replaced by U+FFFD
};
DataToolResult<MediaRun> run_media_program(std::vector<std::string> argv, std::chrono::milliseconds time_limit);

// The reading operations.
DataToolResult<DataToolOutput> document_preview(const FileToolService& files, const DataToolRequest& request);
DataToolResult<DataToolOutput> image_info(const FileToolService& files, const DataToolRequest& request);
DataToolResult<DataToolOutput> media_probe(const FileToolService& files, const DataToolRequest& request,
                                           std::chrono::milliseconds time_limit);

// The request's table: "rows are required" without one, and at most 100000 rows of 1000 cells each.
DataToolResult<const std::vector<std::vector<std::string>>*> validated_rows(const DataToolRequest& request);

// The writing operations.
DataToolResult<DataToolOutput> csv_write(const FileToolService& files, const DataToolRequest& request);
DataToolResult<DataToolOutput> xlsx_write(const FileToolService& files, const DataToolRequest& request);
DataToolResult<DataToolOutput> image_resize(const FileToolService& files, const DataToolRequest& request);
DataToolResult<DataToolOutput> media_convert(const FileToolService& files, const DataToolRequest& request,
                                             std::chrono::milliseconds time_limit);

}  // namespace data_tools

class DataToolService {
  public:
    // Runs one operation to its end on the calling thread.
    DataToolResult<DataToolOutput> execute(const FileToolService& files, const DataToolRequest& request) const;

    // ffprobe and ffmpeg are killed and reaped after this long (shortened by tests).
    std::chrono::milliseconds media_time_limit = data_tools::kMediaTimeLimit;
};

}  // namespace nuvra
