#include "common/vips.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra::vips {

void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        VIPS_INIT("nuvra");
        vips_block_untrusted_set(TRUE);
    });
}

std::string take_error() {
    std::string message(text::trim(vips_error_buffer()));
    vips_error_clear();
    return message.empty() ? std::string("image codec error") : message;
}

namespace {

std::expected<Ref<VipsImage>, std::string> header_of_file(const std::filesystem::path& path, VipsAccess access) {
    ensure_started();
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    // The source keeps a duplicate of the descriptor for as long as the image reads from it.
    Ref<VipsSource> source{vips_source_new_from_descriptor(fd)};
    ::close(fd);
    if (!source) return std::unexpected(take_error());
    Ref<VipsImage> image{vips_image_new_from_source(source.get(), "", "access", access, nullptr)};
    if (!image) return std::unexpected(take_error());
    return image;
}

std::expected<Ref<VipsImage>, std::string> header_of_buffer(std::string_view bytes, VipsAccess access) {
    ensure_started();
    Ref<VipsImage> image{vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", access, nullptr)};
    if (!image) return std::unexpected(take_error());
    return image;
}

std::expected<Ref<VipsImage>, std::string> checked(std::expected<Ref<VipsImage>, std::string> opened) {
    if (!opened) return opened;
    if (auto within = check_limits(opened->get()); !within) return std::unexpected(std::move(within.error()));
    return opened;
}

DeclaredSize size_of(VipsImage* image) {
    return DeclaredSize{static_cast<std::uint64_t>(std::max(vips_image_get_width(image), 0)),
                        static_cast<std::uint64_t>(std::max(vips_image_get_height(image), 0))};
}

std::expected<DeclaredSize, std::string> size_of(const std::expected<Ref<VipsImage>, std::string>& opened) {
    if (!opened) return std::unexpected(opened.error());
    return size_of(opened->get());
}

}  // namespace

std::string over_limit_text(std::uint64_t width, std::uint64_t height) {
    return fmt::format("image of {}x{} pixels exceeds the decoding limit of {} pixels a side and {} in all", width,
                       height, kMaxSide, kMaxPixels);
}

std::expected<void, std::string> check_limits(VipsImage* image) {
    const auto [width, height] = size_of(image);
    if (!within_limits(width, height)) return std::unexpected(over_limit_text(width, height));
    return {};
}

std::expected<Ref<VipsImage>, std::string> open_file(const std::filesystem::path& path, VipsAccess access) {
    return checked(header_of_file(path, access));
}

std::expected<Ref<VipsImage>, std::string> open_buffer(std::string_view bytes, VipsAccess access) {
    return checked(header_of_buffer(bytes, access));
}

std::expected<DeclaredSize, std::string> declared_size(const std::filesystem::path& path) {
    return size_of(header_of_file(path, VIPS_ACCESS_SEQUENTIAL));
}

std::expected<DeclaredSize, std::string> declared_size(std::string_view bytes) {
    return size_of(header_of_buffer(bytes, VIPS_ACCESS_SEQUENTIAL));
}

}  // namespace nuvra::vips
