#include "common/vips.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra::vips {

void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        VIPS_INIT("nuvra");
        vips_block_untrusted_set(TRUE);
        // No operation outlives its last user: a cached loader would keep its picture, and the picture's
        // share of the decoding budget, after the work that opened it has ended.
        vips_cache_set_max(0);
    });
}

std::string take_error() {
    std::string message(text::trim(vips_error_buffer()));
    vips_error_clear();
    return message.empty() ? std::string("image codec error") : message;
}

std::string Formats::names() const {
    static constexpr std::pair<Format, std::string_view> kNames[] = {
        {Format::Png, "PNG"}, {Format::Jpeg, "JPEG"}, {Format::Webp, "WebP"}, {Format::Gif, "GIF"}};
    std::vector<std::string_view> listed;
    for (const auto& [format, name] : kNames)
        if (has(format)) listed.push_back(name);
    std::string out;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i > 0) out += i + 1 == listed.size() ? " or " : ", ";
        out += listed[i];
    }
    return out;
}

namespace {

using Wide = unsigned __int128;

std::uint64_t saturated(Wide bytes) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    return bytes > kMost ? kMost : static_cast<std::uint64_t>(bytes);
}

std::uint64_t shrunk(std::uint64_t side, std::uint32_t shrink) { return (side + shrink - 1) / shrink; }

// Bytes a pixel of a WebP's canvas costs its decoder: a canvas and a frame of 4 bytes each, and a plane
// for the transparency (measured with libwebp 1.2: a 16383 × 16383 picture held 2.05 GB lossy, 2.05 GB
// lossless and 2.31 GB lossy with transparency); shrunk on load, the canvas and frame are shrunk, but all
// but a plain lossy picture keep about 5 bytes a full pixel besides (1.03 GB lossless, 1.29 GB with
// transparency).
constexpr std::uint64_t kWebpBytesAPixel = 8;
constexpr std::uint64_t kWebpTransparencyBytesAPixel = 1;
constexpr std::uint64_t kWebpShrunkFullBytesAPixel = 5;
// A GIF's canvas, RGBA.
constexpr std::uint64_t kGifBytesAPixel = 4;

Wide held_of(const DeclaredSize& declared, std::uint32_t shrink) {
    if (!declared.format) return 0;
    const Wide canvas = Wide{declared.width} * declared.height;
    switch (*declared.format) {
        case Format::Jpeg: return declared.layout.jpeg_coefficient_bytes;
        // An interlaced PNG holds a frame of its samples.
        case Format::Png:
            return declared.layout.png_interlaced
                       ? Wide{declared.width} * declared.height * declared.bands * declared.sample_bytes
                       : 0;
        case Format::Gif: return canvas * kGifBytesAPixel * (declared.layout.gif_keeps_previous ? 2 : 1);
        case Format::Webp: {
            const bool plain = declared.layout.webp_plain_lossy;
            if (shrink == 1) return canvas * (kWebpBytesAPixel + (plain ? 0 : kWebpTransparencyBytesAPixel));
            const Wide frame = Wide{shrunk(declared.width, shrink)} * shrunk(declared.height, shrink);
            return frame * kWebpBytesAPixel + (plain ? 0 : canvas * kWebpShrunkFullBytesAPixel);
        }
    }
    return 0;
}

Wide samples_of(const DeclaredSize& declared, std::uint32_t shrink) {
    return Wide{shrunk(declared.width, shrink)} * shrunk(declared.height, shrink) * declared.bands *
           declared.sample_bytes;
}

// What resampling a decoded picture into a thumbnail holds beside the whole frame its decoder keeps (an
// interlaced PNG's, a GIF's, a WebP's): libvips works on strips of about 2,048 lines of the picture's width
// and 64 more for each of its threads, in floats for a picture with transparency (which it premultiplies)
// and in its own samples otherwise (measured with libvips 8.14 at 8 threads: 146 MiB for an RGBA picture
// 4,096 pixels wide, 567 MiB for one 16,384 wide (800 MiB with 32 threads), 101 MiB for an RGB one 16,384
// wide). Where the decoder streams its rows, the samples counted for it already cover these strips.
Wide resampling_of(const DeclaredSize& declared, std::uint32_t shrink) {
    const bool whole_frame = declared.format == Format::Gif || declared.format == Format::Webp ||
                             (declared.format == Format::Png && declared.layout.png_interlaced);
    if (!whole_frame) return 0;
    const bool transparent = declared.bands == 2 || declared.bands == 4;
    const std::uint64_t pixel = declared.bands * (transparent ? sizeof(float) : declared.sample_bytes);
    const std::uint64_t threads = static_cast<std::uint64_t>(std::max(vips_concurrency_get(), 1));
    const std::uint64_t lines = std::min<std::uint64_t>(shrunk(declared.height, shrink), 2'048 + 64 * threads);
    return Wide{shrunk(declared.width, shrink)} * pixel * lines;
}

// What making a thumbnail from the picture decoded at `shrink` holds at once.
Wide thumbnail_of(const DeclaredSize& declared, std::uint32_t shrink) {
    return std::max(samples_of(declared, shrink), held_of(declared, shrink) + resampling_of(declared, shrink));
}

}  // namespace

std::uint64_t DeclaredSize::decoded_bytes(std::uint32_t shrink) const {
    shrink = std::max<std::uint32_t>(shrink, 1);
    return saturated(std::max(samples_of(*this, shrink), held_of(*this, shrink)));
}

std::string over_limit_text(std::uint64_t width, std::uint64_t height) {
    return fmt::format("image of {}x{} pixels exceeds the decoding limit of {} pixels a side and {} in all", width,
                       height, kMaxSide, kMaxPixels);
}

namespace {

using namespace std::string_view_literals;

std::uint8_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// --- Names a seller knows ---

// The format whose signature `head` starts with, among the picture formats people come across; nothing
// for content that starts with none of them.
std::optional<std::string_view> signature_name(std::string_view head) {
    static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
        {"BM"sv, "BMP"sv},
        {"8BPS"sv, "PSD"sv},
        {"II*\0"sv, "TIFF"sv},
        {"MM\0*"sv, "TIFF"sv},
        {"II+\0"sv, "TIFF"sv},
        {"MM\0+"sv, "TIFF"sv},
        {"\0\0\0\x0cjP  \r\n\x87\n"sv, "JPEG 2000"sv},
        {"\xff\x4f\xff\x51"sv, "JPEG 2000"sv},
        {"\0\0\0\x0cJXL \r\n\x87\n"sv, "JPEG XL"sv},
        {"\xff\x0a"sv, "JPEG XL"sv},
        {"%PDF"sv, "PDF"sv},
        {"SIMPLE  ="sv, "FITS"sv},
        {"#?RADIANCE"sv, "Radiance HDR"sv},
        {"#?RGBE"sv, "Radiance HDR"sv},
        {"v/1\x01"sv, "OpenEXR"sv},
        {"\x08\xf2\xa6\xb6"sv, "VIPS"sv},
        {"\xb6\xa6\xf2\x08"sv, "VIPS"sv},
        {"MATLAB"sv, "MATLAB"sv},
        {"qoif"sv, "QOI"sv},
        {"DDS "sv, "DDS"sv},
        {"gimp xcf"sv, "XCF"sv},
        {"icns"sv, "ICNS"sv},
    };
    for (const auto& [signature, name] : kSignatures)
        if (head.starts_with(signature)) return name;
    // Windows icons and cursors: a zero, the type (1 or 2), then how many pictures, at least one.
    if (head.size() >= 6 && head.starts_with("\0\0"sv) && head[3] == '\0' && (head[4] != '\0' || head[5] != '\0')) {
        if (head[2] == '\1') return "ICO"sv;
        if (head[2] == '\2') return "CUR"sv;
    }
    // Netpbm: "P1" to "P7", "PF" or "Pf", then white space.
    if (head.size() >= 3 && head[0] == 'P' && std::string_view(" \t\r\n").find(head[2]) != std::string_view::npos) {
        switch (head[1]) {
            case '1': case '4': return "PBM"sv;
            case '2': case '5': return "PGM"sv;
            case '3': case '6': return "PPM"sv;
            case '7': return "PAM"sv;
            case 'F': case 'f': return "PFM"sv;
            default: break;
        }
    }
    // HEIF and AVIF: an ISO media "ftyp" box whose brand says which.
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        const std::string_view brand = head.substr(8, 4);
        if (brand == "avif" || brand == "avis") return "AVIF"sv;
        for (std::string_view heic : {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "heim"sv, "heis"sv})
            if (brand == heic) return "HEIC"sv;
        if (brand == "mif1" || brand == "msf1") return "HEIF"sv;
    }
    return std::nullopt;
}

// "VipsForeignLoadTiffSource", "tiffload_buffer" → "tiff"; libvips' GIF loader is "nsgif".
std::string loader_format_name(std::string_view loader) {
    std::string name = text::ascii_lower(loader);
    if (name.starts_with("vipsforeignload")) name.erase(0, std::string_view("vipsforeignload").size());
    for (std::string_view suffix : {"source", "buffer", "file"})
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    if (const std::size_t load = name.find("load"); load != std::string::npos) name.resize(load);
    if (name == "nsgif") name = "gif";
    return name;
}

// The format a libvips loader reads, by the name a seller knows; nothing for ImageMagick's loader, which
// stands for hundreds of formats (and which ensure_started blocks).
std::optional<std::string> loader_display_name(std::string_view loader) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"png", "PNG"},       {"jpeg", "JPEG"},          {"webp", "WebP"},     {"gif", "GIF"},
        {"tiff", "TIFF"},     {"heif", "HEIF"},          {"jp2k", "JPEG 2000"}, {"jxl", "JPEG XL"},
        {"svg", "SVG"},       {"pdf", "PDF"},            {"fits", "FITS"},     {"rad", "Radiance HDR"},
        {"vips", "VIPS"},     {"matrix", "text matrix"}, {"csv", "CSV"},       {"openexr", "OpenEXR"},
        {"analyze", "Analyze"}, {"openslide", "slide scan"}, {"mat", "MATLAB"}, {"ppm", "PPM"},
    };
    for (const auto& [key, name] : kNames)
        if (key == loader) return std::string(name);
    if (loader.empty() || loader.starts_with("magick")) return std::nullopt;
    std::string upper(loader);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::optional<std::string> signature_text(std::string_view head) {
    if (auto name = signature_name(head)) return std::string(*name);
    return std::nullopt;
}

std::string named_refusal(std::optional<std::string> name, Formats formats) {
    if (!name) return fmt::format("unrecognised image format; only {} pictures are read", formats.names());
    return fmt::format("unsupported image format ({}); only {} pictures are read", *name, formats.names());
}

// A format the program does not read, named by its signature first, then by the loader that recognised it.
std::string format_refusal(std::string_view head, std::string_view loader, Formats formats) {
    std::optional<std::string> name = signature_text(head);
    return named_refusal(name ? std::move(name) : loader_display_name(loader), formats);
}

std::optional<Format> format_named(std::string_view name) {
    if (name == "png") return Format::Png;
    if (name == "jpeg") return Format::Jpeg;
    if (name == "webp") return Format::Webp;
    if (name == "gif") return Format::Gif;
    return std::nullopt;
}

// --- Layouts, from the pictures' own headers ---

// A JPEG's frame header (SOF), found as libjpeg finds it: the first frame marker after SOI, the segments
// before it skipped by their lengths, and anything between segments skipped up to the next 0xFF. What the
// decoder keeps when the picture comes in several scans: 64 coefficients of 2 bytes for each block of each
// component, the blocks counted at the component's sampling and rounded up to whole groups of its factors.
// Nothing when no frame the decoder reads lies within `head`.
struct JpegFrame {
    std::uint64_t coefficient_bytes = 0;
    bool progressive = false;
};

std::optional<JpegFrame> jpeg_frame_at(std::string_view segment, bool progressive) {
    // P, Y, X, Nf, then Nf × (C, H << 4 | V, Tq).
    if (segment.size() < 6) return std::nullopt;
    const std::uint64_t height = std::uint64_t{byte_at(segment, 1)} << 8 | byte_at(segment, 2);
    const std::uint64_t width = std::uint64_t{byte_at(segment, 3)} << 8 | byte_at(segment, 4);
    const std::size_t components = byte_at(segment, 5);
    if (components == 0 || segment.size() < 6 + 3 * components) return std::nullopt;
    std::uint64_t h_max = 1;
    std::uint64_t v_max = 1;
    for (std::size_t c = 0; c < components; ++c) {
        const std::uint8_t factors = byte_at(segment, 6 + 3 * c + 1);
        const std::uint64_t h = factors >> 4;
        const std::uint64_t v = factors & 0x0F;
        if (h < 1 || h > 4 || v < 1 || v > 4) return std::nullopt;
        h_max = std::max(h_max, h);
        v_max = std::max(v_max, v);
    }
    const auto round_up = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
    JpegFrame frame{.progressive = progressive};
    for (std::size_t c = 0; c < components; ++c) {
        const std::uint8_t factors = byte_at(segment, 6 + 3 * c + 1);
        const std::uint64_t h = factors >> 4;
        const std::uint64_t v = factors & 0x0F;
        const std::uint64_t blocks_wide = (width * h + h_max * 8 - 1) / (h_max * 8);
        const std::uint64_t blocks_high = (height * v + v_max * 8 - 1) / (v_max * 8);
        frame.coefficient_bytes += round_up(blocks_wide, h) * round_up(blocks_high, v) * 64 * 2;
    }
    return frame;
}

std::optional<JpegFrame> jpeg_frame(std::string_view head) {
    if (head.size() < 2 || byte_at(head, 0) != 0xFF || byte_at(head, 1) != 0xD8) return std::nullopt;
    std::size_t at = 2;
    for (;;) {
        while (at < head.size() && byte_at(head, at) != 0xFF) ++at;
        while (at < head.size() && byte_at(head, at) == 0xFF) ++at;
        if (at >= head.size()) return std::nullopt;
        const std::uint8_t marker = byte_at(head, at++);
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;  // SOI, EOI or SOS first
        if (at + 2 > head.size()) return std::nullopt;
        const std::size_t length = std::size_t{byte_at(head, at)} << 8 | byte_at(head, at + 1);
        if (length < 2) return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Baseline, extended and progressive, Huffman or arithmetic: the codings libjpeg decodes.
            const bool read = marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA;
            if (!read || at + length > head.size()) return std::nullopt;
            return jpeg_frame_at(head.substr(at + 2, length - 2), marker == 0xC2 || marker == 0xCA);
        }
        at += length;
    }
}

// Whether a GIF's first frame is to be replaced by what was there before it, from the graphic control
// extensions ahead of its image descriptor (any disposal from 3 on, as libnsgif keeps a copy of the canvas
// for 3 and 4). Nothing when the first frame does not start within `head`.
std::optional<bool> gif_keeps_previous(std::string_view head) {
    if (head.size() < 13 || !(head.starts_with("GIF87a") || head.starts_with("GIF89a"))) return std::nullopt;
    const std::uint8_t flags = byte_at(head, 10);
    std::size_t at = 13 + ((flags & 0x80) ? std::size_t{3} << ((flags & 0x07) + 1) : 0);
    bool keeps = false;
    for (;;) {
        if (at >= head.size()) return std::nullopt;
        const std::uint8_t introducer = byte_at(head, at++);
        if (introducer == 0x2C || introducer == 0x3B) return keeps;  // the first image, or the end
        if (introducer != 0x21 || at >= head.size()) return std::nullopt;
        const std::uint8_t label = byte_at(head, at++);
        for (bool first = true;; first = false) {
            if (at >= head.size()) return std::nullopt;
            const std::size_t size = byte_at(head, at++);
            if (size == 0) break;
            if (label == 0xF9 && first && at < head.size() && ((byte_at(head, at) >> 2) & 0x07) >= 3) keeps = true;
            at += size;
        }
    }
}

// Whether a WebP is a still, lossy picture without transparency: a simple "VP8 " file, or an extended one
// that declares neither transparency nor animation and whose first image chunk is "VP8 ". Anything not
// found within `head` is taken as costlier.
bool webp_plain_lossy(std::string_view head) {
    if (head.size() < 20 || !head.starts_with("RIFF") || head.substr(8, 4) != "WEBP") return false;
    const std::string_view first = head.substr(12, 4);
    if (first == "VP8 ") return true;
    if (first != "VP8X" || head.size() < 21) return false;
    constexpr std::uint8_t kAnimation = 0x02;
    constexpr std::uint8_t kTransparency = 0x10;
    if (byte_at(head, 20) & (kAnimation | kTransparency)) return false;
    std::size_t at = 12;
    while (at + 8 <= head.size()) {
        const std::string_view chunk = head.substr(at, 4);
        if (chunk == "VP8 ") return true;
        if (chunk == "VP8L" || chunk == "ALPH" || chunk == "ANMF") return false;
        std::uint64_t size = 0;
        for (int i = 3; i >= 0; --i) size = size << 8 | byte_at(head, at + 4 + static_cast<std::size_t>(i));
        at += 8 + size + (size & 1);
    }
    return false;
}

Layout layout_of(VipsImage* image, std::string_view head, std::optional<Format> format) {
    Layout layout;
    if (!format) return layout;
    switch (*format) {
        case Format::Jpeg: {
            // libvips tells whether the picture comes in several scans; the sampling comes from its frame.
            int multi_scan = 1;
            if (vips_image_get_typeof(image, "jpeg-multiscan") != 0)
                vips_image_get_int(image, "jpeg-multiscan", &multi_scan);
            const std::optional<JpegFrame> frame = jpeg_frame(head);
            layout.jpeg_progressive = frame ? frame->progressive : multi_scan != 0;
            if (multi_scan == 0) break;
            if (frame) {
                layout.jpeg_coefficient_bytes = frame->coefficient_bytes;
            } else {
                // Every component at full resolution, in blocks grouped by the largest factors.
                const auto round_up = [](std::uint64_t n) { return (n + 31) / 32 * 32; };
                const std::uint64_t width = static_cast<std::uint64_t>(std::max(vips_image_get_width(image), 0));
                const std::uint64_t height = static_cast<std::uint64_t>(std::max(vips_image_get_height(image), 0));
                const std::uint64_t bands = static_cast<std::uint64_t>(std::max(vips_image_get_bands(image), 0));
                layout.jpeg_coefficient_bytes = saturated(Wide{round_up(width)} * round_up(height) * bands * 2);
            }
            break;
        }
        case Format::Png: {
            int interlaced = 0;
            if (vips_image_get_typeof(image, "interlaced") != 0) vips_image_get_int(image, "interlaced", &interlaced);
            layout.png_interlaced = interlaced != 0;
            break;
        }
        case Format::Gif: layout.gif_keeps_previous = gif_keeps_previous(head).value_or(true); break;
        case Format::Webp: layout.webp_plain_lossy = webp_plain_lossy(head); break;
    }
    return layout;
}

// --- The limit ---

// "progressive JPEG", "animated GIF", "WebP": what holds more than its samples.
std::string_view holder_name(const DeclaredSize& declared) {
    switch (declared.format.value_or(Format::Png)) {
        case Format::Jpeg: return declared.layout.jpeg_progressive ? "progressive JPEG" : "multi-scan JPEG";
        case Format::Gif: return declared.layout.gif_keeps_previous ? "animated GIF" : "GIF";
        case Format::Webp: return "WebP";
        case Format::Png: return declared.layout.png_interlaced ? "interlaced PNG" : "PNG";
    }
    return "image";
}

// What the door that opens a picture does with it: decode it, or make a thumbnail of it.
enum class Use { Decode, Thumbnail };

std::uint64_t cost_of(const DeclaredSize& declared, std::uint32_t shrink, Use use) {
    return use == Use::Thumbnail ? saturated(thumbnail_of(declared, shrink)) : declared.decoded_bytes(shrink);
}

std::optional<std::string> size_refusal(const DeclaredSize& declared, std::uint32_t shrink = 1, Use use = Use::Decode) {
    if (!within_limits(declared.width, declared.height)) return over_limit_text(declared.width, declared.height);
    const std::uint64_t bytes = cost_of(declared, shrink, use);
    if (bytes <= kMaxDecodedBytes) return std::nullopt;
    const Wide resampling = use == Use::Thumbnail ? resampling_of(declared, shrink) : 0;
    if (held_of(declared, shrink) + resampling > samples_of(declared, shrink))
        return fmt::format("{} of {}x{} pixels takes {} bytes to decode{}, over the decoding limit of {} bytes",
                           holder_name(declared), declared.width, declared.height, bytes,
                           resampling > 0 ? " into a thumbnail" : "", kMaxDecodedBytes);
    return fmt::format(
        "image of {}x{} pixels in {} bands of {} bytes decodes to {} bytes, over the decoding limit of {} bytes",
        declared.width, declared.height, declared.bands, declared.sample_bytes, bytes, kMaxDecodedBytes);
}

DeclaredSize declared_of(VipsImage* image, std::string_view head) {
    DeclaredSize declared;
    declared.width = static_cast<std::uint64_t>(std::max(vips_image_get_width(image), 0));
    declared.height = static_cast<std::uint64_t>(std::max(vips_image_get_height(image), 0));
    declared.bands = static_cast<std::uint64_t>(std::max(vips_image_get_bands(image), 0));
    declared.sample_bytes = vips_format_sizeof(vips_image_get_format(image));
    const char* loader = nullptr;
    if (vips_image_get_typeof(image, "vips-loader") != 0) vips_image_get_string(image, "vips-loader", &loader);
    const std::string name = loader_format_name(loader ? loader : "");
    declared.format = format_named(name);
    declared.format_name = loader_display_name(name).value_or("");
    declared.layout = layout_of(image, head, declared.format);
    return declared;
}

constexpr const char* kTicketKey = "nuvra-decode-ticket";

// The limit for `image` decoded at `shrink` for `use`, and its share of the budget, held for as long as the
// image.
std::expected<void, std::string> reserve(VipsImage* image, const DeclaredSize& declared, std::uint32_t shrink,
                                         Use use = Use::Decode) {
    if (auto refused = size_refusal(declared, shrink, use)) return std::unexpected(std::move(*refused));
    auto* ticket = new DecodeBudget::Ticket(decode_budget().reserve(cost_of(declared, shrink, use)));
    g_object_set_data_full(G_OBJECT(image), kTicketKey, ticket,
                           [](gpointer held) { delete static_cast<DecodeBudget::Ticket*>(held); });
    return {};
}

// --- Opening ---

std::expected<Ref<VipsSource>, std::string> source_of_file(const std::filesystem::path& path) {
    ensure_started();
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    // The source keeps a duplicate of the descriptor for as long as the image reads from it.
    Ref<VipsSource> source{vips_source_new_from_descriptor(fd)};
    ::close(fd);
    if (!source) return std::unexpected(take_error());
    return source;
}

// The loader that recognises what the source or buffer holds, by the loaders' own signature tests.
std::optional<std::string> loader_of(VipsSource* source) {
    const char* loader = vips_foreign_find_load_source(source);
    vips_error_clear();
    if (!loader) return std::nullopt;
    return loader_format_name(loader);
}

std::optional<std::string> loader_of(std::string_view bytes) {
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    vips_error_clear();
    if (!loader) return std::nullopt;
    return loader_format_name(loader);
}

// The header through the loader of `format` itself, so that content changed since it was recognised
// cannot reach another loader; a JPEG or a WebP shrunk on load by `shrink`.
VipsImage* header(VipsSource* source, Format format, VipsAccess access, std::uint32_t shrink = 1) {
    VipsImage* out = nullptr;
    int failed = -1;
    switch (format) {
        case Format::Png: failed = vips_pngload_source(source, &out, "access", access, nullptr); break;
        case Format::Jpeg:
            failed = vips_jpegload_source(source, &out, "access", access, "shrink", static_cast<int>(shrink), nullptr);
            break;
        case Format::Webp:
            failed = vips_webpload_source(source, &out, "access", access, "scale", 1.0 / shrink, nullptr);
            break;
        case Format::Gif: failed = vips_gifload_source(source, &out, "access", access, nullptr); break;
    }
    if (failed != 0 && out) g_object_unref(std::exchange(out, nullptr));
    return out;
}

VipsImage* header(std::string_view bytes, Format format, VipsAccess access, std::uint32_t shrink = 1) {
    void* data = const_cast<char*>(bytes.data());
    VipsImage* out = nullptr;
    int failed = -1;
    switch (format) {
        case Format::Png: failed = vips_pngload_buffer(data, bytes.size(), &out, "access", access, nullptr); break;
        case Format::Jpeg:
            failed = vips_jpegload_buffer(data, bytes.size(), &out, "access", access, "shrink",
                                          static_cast<int>(shrink), nullptr);
            break;
        case Format::Webp:
            failed = vips_webpload_buffer(data, bytes.size(), &out, "access", access, "scale", 1.0 / shrink, nullptr);
            break;
        case Format::Gif: failed = vips_gifload_buffer(data, bytes.size(), &out, "access", access, nullptr); break;
    }
    if (failed != 0 && out) g_object_unref(std::exchange(out, nullptr));
    return out;
}

// The first bytes of what is read: a copy of the source's, or the buffer itself.
std::expected<std::string, std::string> head_bytes(VipsSource* source) {
    auto head = head_of(source);
    if (!head) return std::unexpected(take_error());
    return std::move(*head);
}

std::expected<std::string_view, std::string> head_bytes(std::string_view bytes) { return bytes; }

// The format recognised, refused unless it is one of `formats`, and the header read by its own loader.
template <class Input>
std::expected<Ref<VipsImage>, std::string> open_header(Input input, std::string_view head, VipsAccess access,
                                                       Formats formats, Format& format) {
    const std::optional<std::string> loader = loader_of(input);
    if (!loader) return std::unexpected(named_refusal(signature_text(head), formats));
    const std::optional<Format> known = format_named(*loader);
    if (!known || !formats.has(*known)) return std::unexpected(format_refusal(head, *loader, formats));
    format = *known;
    Ref<VipsImage> image{header(input, format, access)};
    if (!image) return std::unexpected(take_error());
    return image;
}

// The format recognised, refused unless it is one of `formats`, the header read by its own loader and
// the image admitted within the limit and the budget.
template <class Input>
std::expected<Ref<VipsImage>, std::string> open_checked(Input input, VipsAccess access, Formats formats) {
    auto head = head_bytes(input);
    if (!head) return std::unexpected(std::move(head.error()));
    Format format{};
    auto image = open_header(input, *head, access, formats, format);
    if (!image) return image;
    if (auto admitted = admit(image->get(), *head); !admitted) return std::unexpected(std::move(admitted.error()));
    return image;
}

template <class Input>
std::expected<DeclaredSize, std::string> declared_checked(Input input) {
    auto head = head_bytes(input);
    if (!head) return std::unexpected(std::move(head.error()));
    const std::optional<std::string> loader = loader_of(input);
    if (!loader) {
        // Content no reader recognises: told by its signature where it has a known one.
        if (auto named = signature_text(*head)) return DeclaredSize{.format_name = std::move(*named)};
        return std::unexpected(named_refusal(std::nullopt, kPictureFormats));
    }
    // A format the program does not decode is told by its signature alone: no reader of it runs.
    if (!format_named(*loader)) {
        std::optional<std::string> name = signature_text(*head);
        if (!name) name = loader_display_name(*loader);
        return DeclaredSize{.format_name = name.value_or("")};
    }
    Ref<VipsImage> image;
    if constexpr (std::is_same_v<Input, VipsSource*>)
        image = Ref<VipsImage>{vips_image_new_from_source(input, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr)};
    else
        image = Ref<VipsImage>{vips_image_new_from_buffer(input.data(), input.size(), "", "access",
                                                          VIPS_ACCESS_SEQUENTIAL, nullptr)};
    if (!image) return std::unexpected(take_error());
    return declared_of(image.get(), *head);
}

// How far a thumbnail that fits `box` lets the picture shrink as it is decoded: libjpeg by 2, 4 or 8 while
// at least twice the box is left for the resampling after it, libwebp by any whole number.
std::uint32_t shrink_on_load(const DeclaredSize& declared, std::uint32_t box) {
    const std::uint64_t times = std::max(declared.width, declared.height) / std::max<std::uint32_t>(box, 1);
    switch (declared.format.value_or(Format::Png)) {
        case Format::Jpeg: return times >= 16 ? 8 : times >= 8 ? 4 : times >= 4 ? 2 : 1;
        case Format::Webp: return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(times, 1, kMaxSide));
        case Format::Png:
        case Format::Gif: return 1;
    }
    return 1;
}

}  // namespace

std::optional<std::string> refusal(const DeclaredSize& declared, Formats formats) {
    if (!declared.format || !formats.has(*declared.format)) {
        std::optional<std::string> name;
        if (!declared.format_name.empty()) name = declared.format_name;
        return named_refusal(std::move(name), formats);
    }
    return size_refusal(declared);
}

std::string unsupported_text(std::string_view head, Formats formats) {
    return named_refusal(signature_text(head), formats);
}

std::expected<void, std::string> admit(VipsImage* image, std::string_view head) {
    return reserve(image, declared_of(image, head), 1);
}

std::optional<std::string> head_of(VipsSource* source) {
    unsigned char* data = nullptr;
    const gint64 read = vips_source_sniff_at_most(source, &data, kHeadBytes);
    if (read < 0) return std::nullopt;
    std::string head(reinterpret_cast<const char*>(data), static_cast<std::size_t>(read));
    if (vips_source_rewind(source) != 0) return std::nullopt;
    return head;
}

DecodeBudget::Ticket::~Ticket() {
    if (budget_) budget_->give_back(bytes_, holder_);
}

DecodeBudget::Ticket DecodeBudget::reserve(std::uint64_t bytes) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    ++figures_.waiting;
    // A thread never waits for its own share: with nothing but that held, it goes ahead.
    room_.wait(lock, [&] {
        const auto mine = held_.find(self);
        const std::uint64_t others = figures_.in_use - (mine == held_.end() ? 0 : mine->second);
        return others == 0 || figures_.in_use + bytes <= figures_.capacity;
    });
    --figures_.waiting;
    figures_.in_use += bytes;
    figures_.peak = std::max(figures_.peak, figures_.in_use);
    ++figures_.admitted;
    held_[self] += bytes;
    return Ticket(this, bytes, self);
}

void DecodeBudget::give_back(std::uint64_t bytes, std::thread::id holder) {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        figures_.in_use -= bytes;
        if (auto held = held_.find(holder); held != held_.end() && (held->second -= bytes) == 0) held_.erase(held);
        idle = figures_.in_use == 0;
    }
    room_.notify_all();
    // The heap the decoders freed goes back to the system once no picture is open.
    if (idle) ::malloc_trim(0);
}

DecodeBudget::Figures DecodeBudget::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

void DecodeBudget::reset(std::uint64_t capacity) {
    {
        std::lock_guard lock(mutex_);
        figures_.capacity = capacity;
        figures_.peak = figures_.in_use;
        figures_.admitted = 0;
    }
    room_.notify_all();
}

DecodeBudget& decode_budget() {
    static DecodeBudget budget;
    return budget;
}

std::expected<Ref<VipsImage>, std::string> open_file(const std::filesystem::path& path, VipsAccess access,
                                                     Formats formats) {
    auto source = source_of_file(path);
    if (!source) return std::unexpected(std::move(source.error()));
    return open_checked(source->get(), access, formats);
}

std::expected<Ref<VipsImage>, std::string> open_buffer(std::string_view bytes, VipsAccess access, Formats formats) {
    ensure_started();
    return open_checked(bytes, access, formats);
}

std::expected<Ref<VipsImage>, std::string> open_buffer_shrunk(std::string_view bytes, std::uint32_t box) {
    ensure_started();
    Format format{};
    auto image = open_header(bytes, bytes, VIPS_ACCESS_SEQUENTIAL, kPictureFormats, format);
    if (!image) return image;
    const DeclaredSize declared = declared_of(image->get(), bytes);
    if (!within_limits(declared.width, declared.height))
        return std::unexpected(over_limit_text(declared.width, declared.height));
    const std::uint32_t shrink = shrink_on_load(declared, box);
    if (shrink > 1) {
        *image = Ref<VipsImage>{header(bytes, format, VIPS_ACCESS_SEQUENTIAL, shrink)};
        if (!*image) return std::unexpected(take_error());
    }
    if (auto reserved = reserve(image->get(), declared, shrink, Use::Thumbnail); !reserved)
        return std::unexpected(std::move(reserved.error()));
    return image;
}

std::expected<DeclaredSize, std::string> declared_size(const std::filesystem::path& path) {
    auto source = source_of_file(path);
    if (!source) return std::unexpected(std::move(source.error()));
    return declared_checked(source->get());
}

std::expected<DeclaredSize, std::string> declared_size(std::string_view bytes) {
    ensure_started();
    return declared_checked(bytes);
}

}  // namespace nuvra::vips
