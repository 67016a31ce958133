// A headless run of the real program maps none of the window toolkit's libraries: GTK, GDK, WebKit and
// GStreamer belong to the window host, which is loaded only when a window opens.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "cloud/cloud_fixture.hpp"

namespace nuvra {
namespace {

// The toolkit's libraries by the start of their file names. GDK's pixbuf loader is not among them: the
// picture library uses it for SVG, headless or not.
constexpr std::array<std::string_view, 5> kToolkitLibraries = {"libgtk-", "libgdk-", "libwebkit2gtk-",
                                                               "libjavascriptcoregtk-", "libgst"};

// The file names of the libraries mapped into process `pid`.
std::set<std::string> mapped_libraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> names;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) names.insert(line.substr(slash + 1));
    }
    return names;
}

TEST(HeadlessLibrariesProcess, AHeadlessRunMapsNoWindowToolkitLibrary) {
    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());
    // The set-up procedure has run and a command has been served.
    ASSERT_EQ(program.call("get_experts")["ok"], true);

    const std::set<std::string> mapped = mapped_libraries(program.pid());
    ASSERT_TRUE(std::ranges::any_of(mapped, [](const std::string& name) { return name.starts_with("libc.so"); }));
    std::set<std::string> toolkit;
    for (const std::string& name : mapped) {
        for (std::string_view prefix : kToolkitLibraries) {
            if (name.starts_with(prefix)) toolkit.insert(name);
        }
    }
    EXPECT_EQ(toolkit, std::set<std::string>{});
}

}  // namespace
}  // namespace nuvra
