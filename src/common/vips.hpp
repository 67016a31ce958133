#pragma once

// The one libvips set-up of the program: every image reader and writer starts the library here.

#include <glib-object.h>
#include <vips/vips.h>

#include <cstdint>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace nuvra::vips {

// Starts libvips once per process, with its untrusted loaders (ImageMagick, MATLAB, …) blocked.
void ensure_started();

// Takes and clears libvips' error buffer; "image codec error" when it held nothing.
std::string take_error();

// Owns one GObject reference (a VipsImage, VipsSource, …).
template <class T>
class Ref {
  public:
    explicit Ref(T* object = nullptr) : object_(object) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (object_) g_object_unref(object_);
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_;
};

// The picture formats the program decodes from a user's file or from the cloud. BMP is not among them:
// the only BMP loader libvips has here is ImageMagick's, which ensure_started blocks.
enum class Format : std::uint8_t { Png = 1, Jpeg = 2, Webp = 4, Gif = 8 };

class Formats {
  public:
    constexpr Formats(std::initializer_list<Format> formats) {
        for (Format format : formats) bits_ |= static_cast<std::uint8_t>(format);
    }
    constexpr bool has(Format format) const { return (bits_ & static_cast<std::uint8_t>(format)) != 0; }
    // "PNG, JPEG, WebP or GIF"
    std::string names() const;

  private:
    std::uint8_t bits_ = 0;
};

inline constexpr Formats kPictureFormats{Format::Png, Format::Jpeg, Format::Webp, Format::Gif};

// The decoding limit of every reader: an image wider or taller than kMaxSide, with more than kMaxPixels
// pixels in all, or whose decoding holds more than kMaxDecodedBytes (DeclaredSize::decoded_bytes) is
// refused from its header before any pixel is decoded. A header costs a few bytes; the pixels it declares
// may cost far more time and memory than the file suggests. The byte limit is an 8-bit RGBA picture at the
// pixel limit.
inline constexpr std::uint64_t kMaxSide = 32'768;
inline constexpr std::uint64_t kMaxPixels = 268'435'456;
inline constexpr std::uint64_t kMaxDecodedBytes = kMaxPixels * 4;

inline bool within_limits(std::uint64_t width, std::uint64_t height) {
    return width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// "image of {width}x{height} pixels exceeds the decoding limit of 32768 pixels a side and 268435456 in all"
std::string over_limit_text(std::uint64_t width, std::uint64_t height);

// What decides a decoder's memory beyond the samples it passes on, from the picture's own header bytes.
struct Layout {
    // A JPEG sent in several scans (progressive, or its components one after another): the decoder keeps
    // every coefficient until the last scan, 2 bytes for each coefficient of each component at its own
    // sampling. Zero for a JPEG sent in one scan, which is decoded a row of blocks at a time.
    std::uint64_t jpeg_coefficient_bytes = 0;
    bool jpeg_progressive = false;
    // An interlaced PNG is decoded whole, into a frame of its samples.
    bool png_interlaced = false;
    // A GIF is decoded into an RGBA canvas; when its first frame is to be replaced by what was there
    // before it, the decoder keeps a second canvas.
    bool gif_keeps_previous = false;
    // A still, lossy WebP without transparency; any other WebP (lossless, with transparency, animated)
    // makes the decoder hold more.
    bool webp_plain_lossy = false;
};

// What an image's header declares, format from the content; nothing is decoded. The sizes stay zero for
// a format the program does not decode.
struct DeclaredSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t bands = 0;
    std::uint64_t sample_bytes = 0;
    std::optional<Format> format;  // nothing for a format the program does not decode
    std::string format_name;       // the format as a seller knows it: "PNG", "BMP", "TIFF", …; empty when unknown
    Layout layout;

    // The most memory decoding the picture holds at once, shrunk on load by `shrink` (1, or what a JPEG
    // (2, 4, 8) or a WebP (any whole number) can be shrunk by as it is decoded): its samples (width ×
    // height × bands × bytes per sample) or, where more, what its decoder holds besides: a multi-scan
    // JPEG's coefficients (whatever the shrink), an interlaced PNG's frame, a GIF's canvas (two when its
    // first frame keeps the previous one), a WebP's canvas and frame (8 bytes a pixel; 9 with transparency
    // or lossless; shrunk: 8 a shrunk pixel, plus 5 a full one unless plain lossy). Saturated at the
    // largest value.
    std::uint64_t decoded_bytes(std::uint32_t shrink = 1) const;
};

// Nothing when `declared` is one of `formats` and within the decoding limit, else the refusal:
// "unsupported image format (TIFF); only PNG, JPEG, WebP or GIF pictures are read", over_limit_text,
// "image of {w}x{h} pixels in {bands} bands of {n} bytes decodes to {bytes} bytes, over the decoding limit
// of 1073741824 bytes", or, where the decoder holds more than the samples, "progressive JPEG of {w}x{h}
// pixels takes {bytes} bytes to decode, over the decoding limit of 1073741824 bytes".
std::optional<std::string> refusal(const DeclaredSize& declared, Formats formats = kPictureFormats);

// "unsupported image format (BMP); only PNG, JPEG, WebP or GIF pictures are read" for the format that the
// signature at the start of `head` names, or "unrecognised image format; only PNG, JPEG, WebP or GIF
// pictures are read" when it names none. For content that is not one of `formats`.
std::string unsupported_text(std::string_view head, Formats formats = kPictureFormats);

// The decoding limit for an image opened from the picture whose first bytes are `head` (all of them, or
// at least kHeadBytes), and its admission to the program's decoding budget: nothing when the image lies
// within the limit and what decoding it holds has been reserved, else the refusal. The reservation waits
// while the pictures being decoded elsewhere in the program hold the budget, and it is given back when the
// image (and every image made from it) is freed.
std::expected<void, std::string> admit(VipsImage* image, std::string_view head);

// How much of a picture's start is read to learn its layout. A layout not found within it is taken at its
// costliest.
inline constexpr std::size_t kHeadBytes = 1 << 20;

// A copy of the first kHeadBytes of `source` (fewer when it is shorter), read before any loader reads it;
// the source is left for a loader to read from its start. Nothing when it cannot be read.
std::optional<std::string> head_of(VipsSource* source);

// The program's one budget of decoded bytes for the pictures it holds open at a time; work beyond it
// waits its turn. A thread that holds part of the budget already is never kept waiting for itself.
class DecodeBudget {
  public:
    static constexpr std::uint64_t kCapacity = 2 * kMaxDecodedBytes;

    // Takes `bytes` of the budget, waiting for room, for as long as the ticket lives.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_), holder_(other.holder_) {}
        Ticket& operator=(Ticket&& other) noexcept {
            std::swap(budget_, other.budget_);
            std::swap(bytes_, other.bytes_);
            std::swap(holder_, other.holder_);
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

      private:
        friend class DecodeBudget;
        Ticket(DecodeBudget* budget, std::uint64_t bytes, std::thread::id holder)
            : budget_(budget), bytes_(bytes), holder_(holder) {}
        DecodeBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
        std::thread::id holder_;
    };

    struct Figures {
        std::uint64_t capacity = 0;
        std::uint64_t in_use = 0;
        std::uint64_t peak = 0;      // the most held at once since the figures were last reset
        std::uint64_t admitted = 0;  // reservations granted so far
        std::size_t waiting = 0;
    };

    Ticket reserve(std::uint64_t bytes);
    Figures figures() const;
    // For tests: a smaller capacity, and the peak and count started afresh.
    void reset(std::uint64_t capacity = kCapacity);

  private:
    void give_back(std::uint64_t bytes, std::thread::id holder);

    mutable std::mutex mutex_;
    std::condition_variable room_;
    Figures figures_{.capacity = kCapacity};
    std::map<std::thread::id, std::uint64_t> held_;
};

DecodeBudget& decode_budget();

// Opens the image file at `path` through a descriptor opened here, so that no part of the name (such as a
// trailing "[...]") is read as loader options. The format comes from the content and must be one of
// `formats`; any other is refused before its header is read. Only the header is read: pixels are decoded
// when first read, and an image over the decoding limit is refused before that; the image is admitted to
// the decoding budget. Errors are the operating system's or the codec's texts, or refusal's.
std::expected<Ref<VipsImage>, std::string> open_file(const std::filesystem::path& path,
                                                     VipsAccess access = VIPS_ACCESS_RANDOM,
                                                     Formats formats = kPictureFormats);

// The same for an image in memory; `bytes` must outlive the image.
std::expected<Ref<VipsImage>, std::string> open_buffer(std::string_view bytes, VipsAccess access = VIPS_ACCESS_RANDOM,
                                                       Formats formats = kPictureFormats);

// The picture in memory as a thumbnail that fits a square of `box` pixels decodes it: shrunk on load as far
// as its format allows while leaving at least the box (a JPEG by 2, 4 or 8 when it is 4, 8 or 16 times the
// box or more; a WebP by the whole number of times it is larger), read sequentially, and admitted for what
// that decoding holds, with the strips in which a whole decoded frame (an interlaced PNG's, a GIF's, a WebP's)
// is resampled beside it. `bytes` must outlive the image.
std::expected<Ref<VipsImage>, std::string> open_buffer_shrunk(std::string_view bytes, std::uint32_t box);

// What an image's header declares, format from the content, with no limit applied and no pixel decoded;
// refusal() judges it. Of a format the program does not decode only the name is told, from the
// signature, and no reader of that format runs. For readers with limits of their own and for refusing
// what another program would decode.
std::expected<DeclaredSize, std::string> declared_size(const std::filesystem::path& path);
std::expected<DeclaredSize, std::string> declared_size(std::string_view bytes);

}  // namespace nuvra::vips
