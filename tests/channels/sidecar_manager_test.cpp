#include "channels/sidecar_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

// How many threads of this process carry `name`.
int threads_named(std::string_view name) {
    int count = 0;
    for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    return count;
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

TEST(SidecarManager, RunsItsMonitorUntilStopAll) {
    // Linux keeps 15 bytes of a thread's name.
    constexpr std::string_view kMonitor = "nuvra-sidecar-m";
    ASSERT_EQ(threads_named(kMonitor), 0);
    SidecarManager manager("/nonexistent/modules");
    EXPECT_TRUE(eventually([&] { return threads_named(kMonitor) == 1; }));

    manager.stop_all();
    EXPECT_EQ(threads_named(kMonitor), 0);  // joined, not merely told to stop
    manager.stop_all();                     // a second stop, and the destructor's, change nothing
}

}  // namespace
}  // namespace nuvra
