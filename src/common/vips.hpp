#pragma once

// The one libvips set-up of the program: every image reader and writer starts the library here.

#include <glib-object.h>
#include <vips/vips.h>

#include <expected>
#include <filesystem>
#include <string>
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

// Opens the image file at `path` through a descriptor opened here, so that no part of the name (such as a
// trailing "[...]") is read as loader options; the format comes from the content. Pixels are decoded when
// first read. Errors are the operating system's or the codec's texts.
std::expected<Ref<VipsImage>, std::string> open_file(const std::filesystem::path& path,
                                                     VipsAccess access = VIPS_ACCESS_RANDOM);

}  // namespace nuvra::vips
