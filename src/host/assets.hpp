#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::assets {

// One embedded file of the page's build output, stored Brotli-compressed.
struct EmbeddedAsset {
    std::string_view key;           // "/index.html", "/assets/index-….js"
    std::string_view compressed;    // Brotli stream
    std::size_t original_size;
};

// A served asset: its key, decompressed bytes and content type.
struct ServedAsset {
    std::string key;
    std::string bytes;
    std::string content_type;
};

// The table generated at build time from web/dist, sorted by key.
std::span<const EmbeddedAsset> table();

// The asset stored under exactly `key`, or nullptr.
const EmbeddedAsset* find(std::string_view key);

// The asset a request path of the app's own scheme names: drops the query and fragment, maps "" and "/"
// to index.html, and falls back to path + ".html", path + "/index.html", then index.html. Nothing only
// when even index.html is missing.
const EmbeddedAsset* resolve(std::string_view request_path);

// The asset's bytes as the page uses them, decompressed on first use and kept for the process's life.
// Nothing when its stream is corrupt.
std::optional<std::string_view> original_bytes(const EmbeddedAsset& asset);

// resolve() with a copy of the asset's original bytes. Nothing only when even index.html is missing or
// a stream is corrupt.
std::optional<ServedAsset> serve(std::string_view request_path);

// Whether an Accept-Encoding field value admits Brotli ("br", or "*" when br is not named), with a
// quality above 0.
bool accepts_brotli(std::string_view accept_encoding);

// Whether the key names a file the page's build names after its content ("/assets/<name>-<hash>.<ext>"):
// its bytes never change under that name, so a browser may keep it.
bool is_content_named(std::string_view key);

// Content type by file extension ("text/html", "text/javascript", "image/png", ...).
std::string_view content_type_for(std::string_view path);

// The security policy the page is served with.
inline constexpr std::string_view kContentSecurityPolicy =
    "script-src 'self'; object-src 'none'; base-uri 'none'";

// The security policy local files are served with: a saved page runs no script and has an origin of its
// own, so it can never reach the bridge.
inline constexpr std::string_view kLocalFilePolicy = "sandbox";

}  // namespace nuvra::assets
