// The reading data tools: document previews, image facts and media probes.

#include <vips/vips.h>

#include <fmt/format.h>

#include "common/ffmpeg.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "files/data_tools.hpp"
#include "files/data_tools_image.hpp"
#include "library/file_cache.hpp"

namespace nuvra::data_tools {

namespace stdfs = std::filesystem;
using Json = json_record::Json;

DataToolResult<MediaRun> run_media_program(std::vector<std::string> argv, std::chrono::milliseconds time_limit) {
    process::SpawnOptions options;
    options.argv = std::move(argv);
    auto ran = process::run(std::move(options), {}, time_limit);
    if (!ran) {
        using Kind = process::ProcessError::Kind;
        if (ran.error().kind == Kind::Spawn)
            return std::unexpected(DataToolError::of(DataToolError::Kind::MediaDependency, ran.error().code.message()));
        if (ran.error().kind == Kind::Timeout)
            return std::unexpected(DataToolError::of(
                DataToolError::Kind::MediaProcess,
                fmt::format("timed out after {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(time_limit).count())));
        return std::unexpected(DataToolError::of(DataToolError::Kind::MediaProcess, ran.error().display()));
    }
    return MediaRun{ran->status.success(), std::move(ran->stdout_text),
                    ffmpeg::readable_errors(text::lossy_utf8(ran->stderr_text))};
}

DataToolResult<DataToolOutput> document_preview(const FileToolService& files, const DataToolRequest& request) {
    auto source = opened_source(files, request);
    if (!source) return std::unexpected(source.error());
    const std::string title = text::lossy_utf8(source->path.filename().native());
    auto preview = file_cache::preview_local_document(*source, title);
    if (!preview) return std::unexpected(DataToolError::of(DataToolError::Kind::Document, preview.error().display()));
    const std::uint64_t count = preview->rows.size();
    return result("document_preview", source->path, std::nullopt, count, json_record::to_value(*preview));
}

DataToolResult<DataToolOutput> image_info(const FileToolService& files, const DataToolRequest& request) {
    auto source = opened_source(files, request);
    if (!source) return std::unexpected(source.error());

    auto leading = fs::read_prefix(source->fd, 16);
    if (!leading) return std::unexpected(image_error(fmt::format("cannot read the image: {}", leading.error().display())));

    // Content without the signature of a format read here is tried by its extension; when that fails too,
    // the refusal names the format the content is in, where its signature tells.
    const auto signed_format = images::from_leading_bytes(*leading);
    const auto format = signed_format ? signed_format : images::from_extension(source->path);
    if (!format) return std::unexpected(image_error(vips::unsupported_text(*leading)));

    // Read in order: every pixel passes once, and nothing is set aside for going back.
    auto opened = images::open(source->reopen_path(), *format, VIPS_ACCESS_SEQUENTIAL);
    if (!opened)
        return std::unexpected(signed_format ? opened.error() : image_error(vips::unsupported_text(*leading)));
    vips::Ref<VipsImage> image = std::move(*opened);
    if (vips_image_get_interpretation(image.get()) == VIPS_INTERPRETATION_CMYK) {
        VipsImage* converted = nullptr;
        if (vips_colourspace(image.get(), &converted, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return std::unexpected(image_error(vips::take_error()));
        image = vips::Ref<VipsImage>(converted);
    }
    // Every pixel is decoded once (and discarded), so damaged or truncated data fails here.
    double average = 0;
    if (vips_avg(image.get(), &average, nullptr) != 0) return std::unexpected(image_error(vips::take_error()));

    auto colour = images::colour_name(image.get());
    if (!colour) return std::unexpected(image_error("unsupported pixel layout"));
    Json details{{"width", vips_image_get_width(image.get())},
                 {"height", vips_image_get_height(image.get())},
                 {"format", std::string(images::name(*format))},
                 {"color", *colour}};
    return result("image_info", source->path, std::nullopt, 1, std::move(details));
}

DataToolResult<DataToolOutput> media_probe(const FileToolService& files, const DataToolRequest& request,
                                           std::chrono::milliseconds time_limit) {
    auto source = opened_source(files, request);
    if (!source) return std::unexpected(source.error());
    std::vector<std::string> argv{ffmpeg::probe_program(), "-v",  "error", "-show_format",
                                  "-show_streams",         "-of", "json"};
    const ffmpeg::OpenedInput input(*source);
    argv.insert(argv.end(), input.argv.begin(), input.argv.end());
    auto ran = run_media_program(std::move(argv), time_limit);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->success)
        return std::unexpected(DataToolError::of(DataToolError::Kind::MediaProcess, input.named(ran->stderr_text)));
    auto parsed = json_record::parse_external(ran->stdout_text);
    if (!parsed) return std::unexpected(DataToolError::of(DataToolError::Kind::MediaProcess, parsed.error()));
    Json& details = *parsed;
    std::uint64_t count = 0;
    if (details.is_object()) {
        // The input as ffprobe was given it is the descriptor; the file is named by its own path.
        if (auto format = details.find("format"); format != details.end() && format->is_object())
            if (auto name = format->find("filename"); name != format->end() && name->is_string())
                *name = input.named(name->get<std::string>());
        if (auto streams = details.find("streams"); streams != details.end() && streams->is_array())
            count = streams->size();
    }
    return result("media_probe", source->path, std::nullopt, count, std::move(details));
}

}  // namespace nuvra::data_tools
