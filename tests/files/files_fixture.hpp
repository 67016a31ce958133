#pragma once

// A file tool service over a temporary data root with one authorized folder, and a Trash that keeps
// what it is given in a folder of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "files/file_tools.hpp"
#include "host/trash.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

class FakeTrash final : public host::Trash {
  public:
    explicit FakeTrash(std::filesystem::path bin) : bin_(std::move(bin)) {}

    std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) override {
        if (!fail_with.empty()) return std::unexpected(fail_with);
        std::error_code ec;
        std::filesystem::create_directories(bin_, ec);
        const auto kept = bin_ / std::to_string(trashed.size());
        std::filesystem::rename(path, kept, ec);
        if (ec) {  // another volume
            std::filesystem::copy(path, kept, std::filesystem::copy_options::recursive, ec);
            if (!ec) std::filesystem::remove_all(path, ec);
        }
        if (ec) return std::unexpected(ec.message());
        trashed.push_back(path);
        return {};
    }

    // The content of the n-th trashed file.
    std::string kept(std::size_t n) const { return *fs::read_file(bin_ / std::to_string(n)); }

    std::vector<std::filesystem::path> trashed;
    std::string fail_with;

  private:
    std::filesystem::path bin_;
};

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = std::filesystem::canonical(dir.path());
        root = base / "root";
        outside = base / "outside";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(outside);
        trash = std::make_shared<FakeTrash>(base / "bin");
        auto created = FileToolService::create(base / "data" / "config", base / "data" / "workspaces", trash);
        ASSERT_TRUE(created) << created.error().display();
        service = *created;
        ASSERT_TRUE(service->authorize_root(root));
    }

    static void write(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(fs::write_file(path, bytes));
    }

    TempDir dir;
    std::filesystem::path base, root, outside;
    std::shared_ptr<FakeTrash> trash;
    std::shared_ptr<FileToolService> service;
};

}  // namespace nuvra::test
