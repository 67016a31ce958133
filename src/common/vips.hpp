#pragma once

// The one libvips set-up of the program: every image reader and writer starts the library here.

#include <glib-object.h>
#include <vips/vips.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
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

// The decoding limit of every reader: an image wider or taller than kMaxSide, or with more than kMaxPixels
// pixels in all, is refused from its header before any pixel is decoded. A header costs a few bytes; the
// pixels it declares may cost far more time and memory than the file suggests.
inline constexpr std::uint64_t kMaxSide = 32'768;
inline constexpr std::uint64_t kMaxPixels = 268'435'456;

inline bool within_limits(std::uint64_t width, std::uint64_t height) {
    return width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// "image of {width}x{height} pixels exceeds the decoding limit of 32768 pixels a side and 268435456 in all"
std::string over_limit_text(std::uint64_t width, std::uint64_t height);

// Nothing when the opened image's header declares a size within the limit, else over_limit_text.
std::expected<void, std::string> check_limits(VipsImage* image);

// Opens the image file at `path` through a descriptor opened here, so that no part of the name (such as a
// trailing "[...]") is read as loader options; the format comes from the content. Only the header is
// read: pixels are decoded when first read, and an image over the decoding limit is refused before that.
// Errors are the operating system's or the codec's texts, or over_limit_text.
std::expected<Ref<VipsImage>, std::string> open_file(const std::filesystem::path& path,
                                                     VipsAccess access = VIPS_ACCESS_RANDOM);

// The same for an image in memory; `bytes` must outlive the image.
std::expected<Ref<VipsImage>, std::string> open_buffer(std::string_view bytes, VipsAccess access = VIPS_ACCESS_RANDOM);

struct DeclaredSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The size an image's header declares, format from the content, with no limit applied and no pixel
// decoded; for readers with limits of their own and for refusing what another program would decode.
std::expected<DeclaredSize, std::string> declared_size(const std::filesystem::path& path);
std::expected<DeclaredSize, std::string> declared_size(std::string_view bytes);

}  // namespace nuvra::vips
