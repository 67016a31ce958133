#include "host/gtk/webview_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/host.hpp"
#include "support/temp_home.hpp"

namespace nuvra::host::gtk {
namespace {

TEST(ScriptCall, EscapesLineSeparatorsAndRepairsInvalidText) {
    EXPECT_EQ(script_call("f", {"1", "true", R"({"a":"x"})"}), R"(f(1,true,{"a":"x"}))");
    EXPECT_EQ(script_call("f", {}), "f()");
    // U+2028 and U+2029 inside a string; other non-ASCII text stays as it is.
    EXPECT_EQ(script_call("f", {"\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c中\""}), "f(\"a\\u2028b\\u2029c中\")");
    // A stray byte would make the whole script unreadable; it becomes U+FFFD.
    EXPECT_EQ(script_call("f", {"\"a\xFF" "b\""}), "f(\"a\xEF\xBF\xBD" "b\")");
    // A separator cut short at the end is not mistaken for one: each of its bytes is replaced.
    EXPECT_EQ(script_call("f", {"\"\xE2\x80\""}), "f(\"\xEF\xBF\xBD\xEF\xBF\xBD\")");
}

// A message refused before it was built still says which call it is and whether the page sent it.
TEST(MessageEnvelope, ReadsTheIdAndTheKeyOfTheTopLevelAlone) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const struct {
        std::string text;
        std::optional<std::string> id;
        std::optional<std::string> key;
    } cases[] = {
        {R"({"id":7,"cmd":"x","key":"k1","claims":null,"args":)" + deep + "}", "7", "k1"},
        {R"({"args":{"id":1,"key":"no"},"key":"k2","id":"c-1"})", R"("c-1")", "k2"},
        {R"({"id":{"n":1},"key":["k"]})", std::nullopt, std::nullopt},
        {R"({"cmd":"x"})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto envelope = message_envelope(c.text);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->id, c.id);
        EXPECT_EQ(envelope->key, c.key);
    }
    for (const char* no_object : {R"({"id":1,"key":"k")", R"([{"id":1,"key":"k"}])", "not json"})
        EXPECT_FALSE(message_envelope(no_object)) << no_object;
}

TEST(AssetPathFromUri, DecodesThePathOfLocalhostAssetUrls) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"asset://localhost/%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
        {"asset://localhost/%2Ftmp%2F%E6%96%87.txt?v=1#top", "/tmp/文.txt"},
        {"asset://localhost/home/u/a.png", "/home/u/a.png"},
        {"ASSET://LOCALHOST/%2Fx", "/x"},
        {"asset://localhost/", std::nullopt},
        {"asset://example.com/%2Fx", std::nullopt},
        {"nuvra://localhost/%2Fx", std::nullopt},
        {"asset://localhost/%2Fx%2", std::nullopt},
        {"asset://localhost/%2Fx%zz", std::nullopt},
        {"asset://localhost/%2Fx%00.png", std::nullopt},
    };
    for (const Case& c : cases) {
        auto path = asset_path_from_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(path) << c.uri;
            EXPECT_EQ(path->string(), *c.path) << c.uri;
        } else {
            EXPECT_FALSE(path) << c.uri;
        }
    }
}

TEST(PageAssetPath, DecodesEscapesAndKeepsWhatDoesNotDecode) {
    EXPECT_EQ(page_asset_path("/assets/index-1.js"), "/assets/index-1.js");
    EXPECT_EQ(page_asset_path("/employee-avatars/%E5%BA%97%E9%95%BF%201.png"), "/employee-avatars/店长 1.png");
    EXPECT_EQ(page_asset_path("/odd%zz"), "/odd%zz");
}

TEST(ParseByteRange, ReadsOneRangeAgainstTheFileSize) {
    struct Case {
        const char* header;
        std::uint64_t size;
        RangeVerdict verdict;
        std::uint64_t first;
        std::uint64_t last;
    };
    const Case cases[] = {
        {"", 100, RangeVerdict::Whole, 0, 0},
        {"bytes=0-9", 100, RangeVerdict::Part, 0, 9},
        {"bytes=90-", 100, RangeVerdict::Part, 90, 99},
        {"bytes=90-500", 100, RangeVerdict::Part, 90, 99},
        {"bytes=-10", 100, RangeVerdict::Part, 90, 99},
        {"bytes=-500", 100, RangeVerdict::Part, 0, 99},
        {"bytes=100-", 100, RangeVerdict::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeVerdict::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeVerdict::Unsatisfiable, 0, 0},
        {"bytes=5-2", 100, RangeVerdict::Whole, 0, 0},
        {"bytes=0-1,5-6", 100, RangeVerdict::Whole, 0, 0},
        {"items=0-1", 100, RangeVerdict::Whole, 0, 0},
        {"bytes=a-b", 100, RangeVerdict::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        const RangeRequest request = parse_byte_range(c.header, c.size);
        EXPECT_EQ(request.verdict, c.verdict) << c.header;
        if (c.verdict == RangeVerdict::Part) {
            EXPECT_EQ(request.range.first, c.first) << c.header;
            EXPECT_EQ(request.range.last, c.last) << c.header;
        }
    }
}

TEST(NavigationVerdict, KeepsTheAppInPlaceAndSendsWebAddressesOut) {
    const NavigationCause click{.link_or_form = true};
    const NavigationCause script{};
    const NavigationCause gesture{.user_gesture = true};
    struct Case {
        const char* uri;
        NavigationCause cause;
        Navigation expected;
    };
    const Case cases[] = {
        {"nuvra://localhost/index.html", click, Navigation::Allow},
        {"nuvra://localhost/index.html", script, Navigation::Allow},
        {"https://example.com/", click, Navigation::OpenExternally},
        {"HTTP://example.com/", click, Navigation::OpenExternally},
        {"mailto:a@example.com", click, Navigation::OpenExternally},
        {"tel:+8610", gesture, Navigation::OpenExternally},
        // A frame loading a web page by itself must not start the browser.
        {"https://example.com/", script, Navigation::Ignore},
        {"about:srcdoc", script, Navigation::Allow},
        {"blob:nuvra://localhost/1234", script, Navigation::Allow},
        {"asset://localhost/%2Fa.pdf", script, Navigation::Allow},
        // Clicked, these would replace the app's page.
        {"asset://localhost/%2Fa.pdf", click, Navigation::Ignore},
        {"blob:nuvra://localhost/1234", click, Navigation::Ignore},
        {"file:///etc/passwd", click, Navigation::Ignore},
        {"file:///etc/passwd", script, Navigation::Ignore},
        {"ftp://example.com/", click, Navigation::Ignore},
        {"javascript:alert(1)", click, Navigation::Ignore},
    };
    for (const Case& c : cases) EXPECT_EQ(navigation_verdict(c.uri, c.cause), c.expected) << c.uri;
}

TEST(ResourceDir, PrefersTheInstalledShareDirectory) {
    test::TempDir root;
    const auto bin = root.path() / "bin";
    std::filesystem::create_directories(bin);
    EXPECT_EQ(resource_dir_for(bin), bin);

    const auto share = root.path() / "share" / "nuvra_ai_assistant";
    std::filesystem::create_directories(share);
    EXPECT_EQ(resource_dir_for(bin), share);
}

}  // namespace
}  // namespace nuvra::host::gtk
