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

std::uint64_t DeclaredSize::decoded_bytes() const {
    const unsigned __int128 bytes = static_cast<unsigned __int128>(width) * height * bands * sample_bytes;
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    return bytes > kMost ? kMost : static_cast<std::uint64_t>(bytes);
}

std::string over_limit_text(std::uint64_t width, std::uint64_t height) {
    return fmt::format("image of {}x{} pixels exceeds the decoding limit of {} pixels a side and {} in all", width,
                       height, kMaxSide, kMaxPixels);
}

namespace {

std::string format_refusal(std::string_view name, Formats formats) {
    return fmt::format("unsupported image format ({}); only {} pictures are read", name, formats.names());
}

std::optional<std::string> size_refusal(const DeclaredSize& declared) {
    if (!within_limits(declared.width, declared.height)) return over_limit_text(declared.width, declared.height);
    if (const std::uint64_t bytes = declared.decoded_bytes(); bytes > kMaxDecodedBytes)
        return fmt::format(
            "image of {}x{} pixels in {} bands of {} bytes decodes to {} bytes, over the decoding limit of {} bytes",
            declared.width, declared.height, declared.bands, declared.sample_bytes, bytes, kMaxDecodedBytes);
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

std::optional<Format> format_named(std::string_view name) {
    if (name == "png") return Format::Png;
    if (name == "jpeg") return Format::Jpeg;
    if (name == "webp") return Format::Webp;
    if (name == "gif") return Format::Gif;
    return std::nullopt;
}

DeclaredSize declared_of(VipsImage* image, std::string format_name) {
    DeclaredSize declared;
    declared.width = static_cast<std::uint64_t>(std::max(vips_image_get_width(image), 0));
    declared.height = static_cast<std::uint64_t>(std::max(vips_image_get_height(image), 0));
    declared.bands = static_cast<std::uint64_t>(std::max(vips_image_get_bands(image), 0));
    declared.sample_bytes = vips_format_sizeof(vips_image_get_format(image));
    declared.format = format_named(format_name);
    declared.format_name = std::move(format_name);
    return declared;
}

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

// The format of what the source or buffer holds, by the loaders' own signature tests.
std::expected<std::string, std::string> format_of(VipsSource* source) {
    const char* loader = vips_foreign_find_load_source(source);
    if (!loader) return std::unexpected(take_error());
    return loader_format_name(loader);
}

std::expected<std::string, std::string> format_of(std::string_view bytes) {
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) return std::unexpected(take_error());
    return loader_format_name(loader);
}

// The header through the loader of `format` itself, so that content changed since it was recognised
// cannot reach another loader.
VipsImage* header(VipsSource* source, Format format, VipsAccess access) {
    VipsImage* out = nullptr;
    int failed = -1;
    switch (format) {
        case Format::Png: failed = vips_pngload_source(source, &out, "access", access, nullptr); break;
        case Format::Jpeg: failed = vips_jpegload_source(source, &out, "access", access, nullptr); break;
        case Format::Webp: failed = vips_webpload_source(source, &out, "access", access, nullptr); break;
        case Format::Gif: failed = vips_gifload_source(source, &out, "access", access, nullptr); break;
    }
    if (failed != 0 && out) g_object_unref(std::exchange(out, nullptr));
    return out;
}

VipsImage* header(std::string_view bytes, Format format, VipsAccess access) {
    void* data = const_cast<char*>(bytes.data());
    VipsImage* out = nullptr;
    int failed = -1;
    switch (format) {
        case Format::Png: failed = vips_pngload_buffer(data, bytes.size(), &out, "access", access, nullptr); break;
        case Format::Jpeg: failed = vips_jpegload_buffer(data, bytes.size(), &out, "access", access, nullptr); break;
        case Format::Webp: failed = vips_webpload_buffer(data, bytes.size(), &out, "access", access, nullptr); break;
        case Format::Gif: failed = vips_gifload_buffer(data, bytes.size(), &out, "access", access, nullptr); break;
    }
    if (failed != 0 && out) g_object_unref(std::exchange(out, nullptr));
    return out;
}

// The format recognised, refused unless it is one of `formats`, the header read by its own loader and
// the image admitted within the limit and the budget.
template <class Input>
std::expected<Ref<VipsImage>, std::string> open_checked(Input input, VipsAccess access, Formats formats) {
    auto name = format_of(input);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::optional<Format> format = format_named(*name);
    if (!format || !formats.has(*format)) return std::unexpected(format_refusal(*name, formats));
    Ref<VipsImage> image{header(input, *format, access)};
    if (!image) return std::unexpected(take_error());
    if (auto admitted = admit(image.get()); !admitted) return std::unexpected(std::move(admitted.error()));
    return image;
}

template <class Input>
std::expected<DeclaredSize, std::string> declared_checked(Input input) {
    auto name = format_of(input);
    if (!name) return std::unexpected(std::move(name.error()));
    // A format the program does not decode is told by its signature alone: no reader of it runs.
    if (!format_named(*name)) return DeclaredSize{.format_name = std::move(*name)};
    Ref<VipsImage> image;
    if constexpr (std::is_same_v<Input, VipsSource*>)
        image = Ref<VipsImage>{vips_image_new_from_source(input, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr)};
    else
        image = Ref<VipsImage>{vips_image_new_from_buffer(input.data(), input.size(), "", "access",
                                                          VIPS_ACCESS_SEQUENTIAL, nullptr)};
    if (!image) return std::unexpected(take_error());
    return declared_of(image.get(), std::move(*name));
}

constexpr const char* kTicketKey = "nuvra-decode-ticket";

}  // namespace

std::optional<std::string> refusal(const DeclaredSize& declared, Formats formats) {
    if (!declared.format || !formats.has(*declared.format)) return format_refusal(declared.format_name, formats);
    return size_refusal(declared);
}

std::expected<void, std::string> check_limits(VipsImage* image) {
    if (auto refused = size_refusal(declared_of(image, {}))) return std::unexpected(std::move(*refused));
    return {};
}

std::expected<void, std::string> admit(VipsImage* image) {
    if (auto within = check_limits(image); !within) return within;
    const std::uint64_t bytes = declared_of(image, {}).decoded_bytes();
    auto* ticket = new DecodeBudget::Ticket(decode_budget().reserve(bytes));
    g_object_set_data_full(G_OBJECT(image), kTicketKey, ticket,
                           [](gpointer held) { delete static_cast<DecodeBudget::Ticket*>(held); });
    return {};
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
