#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/temp_home.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra::test {

// Sets the shipped sidecar's fault mode for the children started while it lives.
class SidecarFault {
public:
    explicit SidecarFault(const std::string& mode) { ::setenv(kName, mode.c_str(), 1); }
    ~SidecarFault() { ::unsetenv(kName); }
    SidecarFault(const SidecarFault&) = delete;
    SidecarFault& operator=(const SidecarFault&) = delete;

    static constexpr const char* kName = "NUVRA_MEMORY_FAULT";
};

// A memory service over the build's shipped sidecar, keeping its memories in a temporary directory.
class MemoryServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv(SidecarFault::kName);
        restart();
    }

    // A new service over the same memory directory, as after a restart of the program.
    void restart() {
        service.reset();
        auto created = MemoryPluginService::create(dir.path() / "modules", NUVRA_TEST_RESOURCE_DIR, memory_dir());
        ASSERT_TRUE(created) << created.error().display();
        service = std::move(*created);
    }

    std::filesystem::path memory_dir() const { return dir.path() / "memory"; }

    TempDir dir;
    std::shared_ptr<MemoryPluginService> service;
};

}  // namespace nuvra::test
