#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "common/text.hpp"

namespace nuvra::assets {

namespace {

constexpr std::string_view kIndexPath = "index.html";

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string bytes(asset.original_size, '\0');
    std::size_t decoded = bytes.size();
    // An empty output buffer still needs a valid pointer for the decoder.
    uint8_t empty = 0;
    uint8_t* out = bytes.empty() ? &empty : reinterpret_cast<uint8_t*>(bytes.data());
    if (BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()),
                                &decoded, out) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.original_size) {
        return std::nullopt;
    }
    return bytes;
}

// "path" + suffix → "/path" + suffix.
std::string key_for(std::string_view path, std::string_view suffix) {
    std::string key;
    key.reserve(1 + path.size() + suffix.size());
    key += '/';
    key += path;
    key += suffix;
    return key;
}

std::string_view extension_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// The original bytes of each entry of the table, made on first use.
struct Decompressed {
    std::once_flag made;
    std::optional<std::string> bytes;
};

Decompressed& decompressed_slot(const EmbeddedAsset& asset) {
    static const std::unique_ptr<Decompressed[]> slots(new Decompressed[table().size()]);
    return slots[static_cast<std::size_t>(&asset - table().data())];
}

// The quality an Accept-Encoding element gives its coding: its "q" parameter, 1 without one.
double quality_of(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view parameter = text::trim(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
        if (parameter.size() < 2 || !text::ascii_iequals(parameter.substr(0, 2), "q=")) continue;
        const std::string_view number = text::trim(parameter.substr(2));
        double quality = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), quality);
        return ec == std::errc() && end == number.data() + number.size() ? quality : 0;
    }
    return 1;
}

}  // namespace

const EmbeddedAsset* find(std::string_view key) {
    const auto assets = table();
    const auto it = std::ranges::lower_bound(assets, key, {}, &EmbeddedAsset::key);
    return it != assets.end() && it->key == key ? &*it : nullptr;
}

const EmbeddedAsset* resolve(std::string_view request_path) {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = kIndexPath;

    // The asset itself, then the page-like fallbacks; every other address shows the single page.
    constexpr std::string_view kSuffixes[] = {"", ".html", "/index.html"};
    const EmbeddedAsset* asset = nullptr;
    std::string key;
    for (std::string_view suffix : kSuffixes) {
        key = key_for(path, suffix);
        if ((asset = find(key)) != nullptr) break;
    }
    return asset != nullptr ? asset : find(key_for(kIndexPath, ""));
}

std::optional<std::string_view> original_bytes(const EmbeddedAsset& asset) {
    Decompressed& slot = decompressed_slot(asset);
    std::call_once(slot.made, [&] { slot.bytes = decompress(asset); });
    if (!slot.bytes) return std::nullopt;
    return std::string_view(*slot.bytes);
}

std::optional<ServedAsset> serve(std::string_view request_path) {
    const EmbeddedAsset* asset = resolve(request_path);
    if (asset == nullptr) return std::nullopt;
    auto bytes = original_bytes(*asset);
    if (!bytes) return std::nullopt;
    return ServedAsset{std::string(asset->key), std::string(*bytes), std::string(content_type_for(asset->key))};
}

bool accepts_brotli(std::string_view accept_encoding) {
    std::optional<double> brotli;
    std::optional<double> any;
    while (!accept_encoding.empty()) {
        const std::size_t comma = accept_encoding.find(',');
        const std::string_view element = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
        const std::size_t semicolon = element.find(';');
        const std::string_view coding = text::trim(element.substr(0, semicolon));
        const std::string_view parameters =
            semicolon == std::string_view::npos ? std::string_view{} : element.substr(semicolon + 1);
        if (text::ascii_iequals(coding, "br"))
            brotli = quality_of(parameters);
        else if (coding == "*")
            any = quality_of(parameters);
    }
    return brotli ? *brotli > 0 : any.value_or(0) > 0;
}

bool is_content_named(std::string_view key) {
    // "<name>-<hash>": the build's hash is 8 characters of the URL-safe Base64 alphabet.
    constexpr std::string_view kFolder = "/assets/";
    constexpr std::size_t kHashLength = 8;
    if (!key.starts_with(kFolder)) return false;
    std::string_view name = key.substr(kFolder.size());
    if (name.find('/') != std::string_view::npos) return false;
    name = name.substr(0, name.rfind('.'));
    if (name.size() < kHashLength + 2 || name[name.size() - kHashLength - 1] != '-') return false;
    return std::ranges::all_of(name.substr(name.size() - kHashLength), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"json", "application/json"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"mp4", "video/mp4"},
        {"txt", "text/plain"},
    };
    const std::string_view extension = extension_of(path);
    for (const auto& [known, type] : kTypes) {
        if (text::ascii_iequals(extension, known)) return type;
    }
    return "application/octet-stream";
}

}  // namespace nuvra::assets
