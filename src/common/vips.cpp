#include "common/vips.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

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

std::expected<Ref<VipsImage>, std::string> open_file(const std::filesystem::path& path, VipsAccess access) {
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

}  // namespace nuvra::vips
