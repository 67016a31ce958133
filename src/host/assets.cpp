#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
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

}  // namespace

const EmbeddedAsset* find(std::string_view key) {
    const auto assets = table();
    const auto it = std::ranges::lower_bound(assets, key, {}, &EmbeddedAsset::key);
    return it != assets.end() && it->key == key ? &*it : nullptr;
}

std::optional<ServedAsset> serve(std::string_view request_path) {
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
    if (asset == nullptr) {
        key = key_for(kIndexPath, "");
        asset = find(key);
    }
    if (asset == nullptr) return std::nullopt;

    auto bytes = decompress(*asset);
    if (!bytes) return std::nullopt;
    std::string type(content_type_for(key));
    return ServedAsset{std::move(key), std::move(*bytes), std::move(type)};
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
