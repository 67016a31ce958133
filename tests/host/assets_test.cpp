#include "host/assets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::assets {
namespace {

const std::vector<std::string> kAvatars = {"visual", "legal", "finance", "store-manager", "copywriter", "document"};

std::string served_key(std::string_view path) {
    auto served = serve(path);
    return served ? served->key : "<nothing>";
}

uint32_t big_endian32(std::string_view bytes, std::size_t at) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(Assets, EmptyAndRootServeTheEntryPage) {
    for (std::string_view path : {"", "/", "/?x=1", "#top"}) {
        SCOPED_TRACE(path);
        auto page = serve(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->key, "/index.html");
        EXPECT_EQ(page->content_type, "text/html");
        EXPECT_NE(page->bytes.find("<html lang=\"zh-CN\">"), std::string::npos);
        EXPECT_NE(page->bytes.find("<title>Orvane电商助手</title>"), std::string::npos);
        EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
    }
}

TEST(Assets, AddressesNamingNoAssetShowTheSinglePage) {
    for (std::string_view path : {"/settings", "settings", "/settings?tab=models", "/employees/legal/", "/index",
                                  "/assets/missing.js", "/employee-avatars/nobody.png?v=2"}) {
        EXPECT_EQ(served_key(path), "/index.html") << path;
    }
}

TEST(Assets, QueryAndFragmentAreDroppedBeforeLookup) {
    for (std::string_view path : {"/employee-avatars/legal.png?v=2", "/employee-avatars/legal.png?v=2#x",
                                  "/employee-avatars/legal.png#x", "employee-avatars/legal.png"}) {
        SCOPED_TRACE(path);
        auto avatar = serve(path);
        ASSERT_TRUE(avatar);
        EXPECT_EQ(avatar->key, "/employee-avatars/legal.png");
        EXPECT_EQ(avatar->content_type, "image/png");
        EXPECT_TRUE(avatar->bytes.starts_with("\x89PNG\r\n\x1a\n"));
    }
}

TEST(Assets, TableIsSortedAndEveryEntryDecompressesToItsSize) {
    const auto assets = table();
    ASSERT_FALSE(assets.empty());
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const EmbeddedAsset& asset = assets[i];
        SCOPED_TRACE(asset.key);
        EXPECT_TRUE(asset.key.starts_with('/'));
        if (i > 0) {
            EXPECT_LT(assets[i - 1].key, asset.key);
        }
        EXPECT_EQ(find(asset.key), &asset);
        auto served = serve(asset.key);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, asset.key);
        EXPECT_EQ(served->bytes.size(), asset.original_size);
    }
    EXPECT_EQ(find("/nope"), nullptr);
    EXPECT_EQ(find(""), nullptr);
    EXPECT_EQ(find("index.html"), nullptr);  // keys carry their leading slash
}

// The page is served with a policy that admits only same-origin scripts: the entry page may not
// carry inline script, and the script and style it names must be in the table.
TEST(Assets, EntryPageLoadsOnlyEmbeddedFiles) {
    const std::string page = serve("/")->bytes;
    EXPECT_TRUE(page.starts_with("<!doctype html>"));

    const std::regex script(R"(<script\b([^>]*)>([^<]*)</script>)");
    int scripts = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator(); ++it) {
        ++scripts;
        const std::string attributes = (*it)[1];
        EXPECT_EQ((*it)[2].length(), 0) << "inline script: " << it->str();
        EXPECT_NE(attributes.find("type=\"module\""), std::string::npos);
        EXPECT_NE(attributes.find("crossorigin"), std::string::npos);
        std::smatch src;
        ASSERT_TRUE(std::regex_search(attributes, src, std::regex(R"(src="([^"]+)\")")));
        EXPECT_NE(find(src[1].str()), nullptr) << src[1];
        EXPECT_EQ(content_type_for(src[1].str()), "text/javascript");
    }
    EXPECT_EQ(scripts, 1);

    std::smatch style;
    ASSERT_TRUE(std::regex_search(page, style, std::regex(R"(<link rel="stylesheet" crossorigin href="([^"]+)\")")));
    EXPECT_NE(find(style[1].str()), nullptr) << style[1];
}

TEST(Assets, PicturesHaveTheShapesThePageExpects) {
    for (const std::string& name : kAvatars) {
        SCOPED_TRACE(name);
        auto png = serve("/employee-avatars/" + name + ".png?v=1");
        ASSERT_TRUE(png);
        ASSERT_EQ(png->key, "/employee-avatars/" + name + ".png");
        ASSERT_GT(png->bytes.size(), 33u);
        EXPECT_EQ(png->bytes.substr(12, 4), "IHDR");
        EXPECT_EQ(big_endian32(png->bytes, 16), big_endian32(png->bytes, 20));  // square
        EXPECT_EQ(png->bytes[24], 8);                                           // 8-bit samples
        EXPECT_EQ(png->bytes[25], 2);                                           // RGB, no alpha
    }
    for (std::string_view icon : {"/file-icons/word.svg", "/file-icons/excel.svg"}) {
        SCOPED_TRACE(icon);
        auto svg = serve(icon);
        ASSERT_TRUE(svg);
        EXPECT_EQ(svg->key, icon);
        EXPECT_EQ(svg->content_type, "image/svg+xml");
        EXPECT_NE(svg->bytes.find("viewBox=\"0 0 48 48\""), std::string::npos);
    }
}

TEST(Assets, ContentTypeFollowsTheExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-Ab12.js", "text/javascript"},
        {"/worker.mjs", "text/javascript"},
        {"/assets/index-Ab12.css", "text/css"},
        {"/file-icons/word.svg", "image/svg+xml"},
        {"/a.png", "image/png"},
        {"/a.JPG", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.webp", "image/webp"},
        {"/manifest.json", "application/json"},
        {"/favicon.ico", "image/x-icon"},
        {"/f.woff", "font/woff"},
        {"/f.woff2", "font/woff2"},
        {"/clip.mp4", "video/mp4"},
        {"/notes.txt", "text/plain"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/README", "application/octet-stream"},
        {"/dir.png/file", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace nuvra::assets
