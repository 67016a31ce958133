// The report's written forms, the atomic writers, the verified desktop copies and the history read-back.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "experts/designer/report.hpp"
#include "support/temp_home.hpp"

namespace nuvra::ecommerce_designer {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& path) { return fs::read_file(path).value_or("<missing>"); }

class Copies : public ::testing::Test {
  protected:
    void SetUp() override {
        output_dir = dir.path() / "ws" / "design-1" / "output";
        desktop = dir.path() / "Desktop";
        stdfs::create_directories(output_dir);
    }

    ValidatedDesignOutput output(const std::string& name, const std::string& bytes) {
        const stdfs::path path = output_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return ValidatedDesignOutput{path.string(), name, "image/png", 1, 1, bytes.size(), crypto::sha256_hex(bytes), std::nullopt};
    }

    test::TempDir dir;
    stdfs::path output_dir;
    stdfs::path desktop;
};

TEST_F(Copies, FreeNamesAndIdenticalFiles) {
    std::vector<ValidatedDesignOutput> outputs{output("商品主图-1.png", "one"), output("商品主图-2.png", "two"),
                                               output("商品主图-3.png", "three")};
    stdfs::create_directories(desktop);
    std::ofstream(desktop / "商品主图-1.png") << "someone else's";
    std::ofstream(desktop / "商品主图-1 (2).png") << "also taken";
    std::ofstream(desktop / "商品主图-2.png") << "two";  // already the same bytes

    ASSERT_TRUE(copy_validated_outputs_to_directory(outputs, output_dir, desktop));
    const stdfs::path real = stdfs::canonical(desktop);
    EXPECT_EQ(outputs[0].desktop_path, (real / "商品主图-1 (3).png").string());
    EXPECT_EQ(outputs[1].desktop_path, (real / "商品主图-2.png").string());
    EXPECT_EQ(outputs[2].desktop_path, (real / "商品主图-3.png").string());
    EXPECT_EQ(read(desktop / "商品主图-1.png"), "someone else's");
    EXPECT_EQ(read(desktop / "商品主图-1 (3).png"), "one");
    EXPECT_EQ(read(desktop / "商品主图-3.png"), "three");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(desktop)) ++entries;
    EXPECT_EQ(entries, 5u);  // no temporary file left
}

TEST_F(Copies, AFailureRemovesThisCallsCopies) {
    std::vector<ValidatedDesignOutput> outputs{output("a.png", "one"), output("b.png", "two")};
    stdfs::create_directories(desktop);
    std::ofstream(desktop / "b.png") << "two";  // identical: left in place
    outputs.push_back(output("c.png", "three"));
    std::ofstream(output_dir / "c.png") << "changed since validation";

    auto copied = copy_validated_outputs_to_directory(outputs, output_dir, desktop);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(), "source image changed after preview: " + outputs[2].path);
    EXPECT_FALSE(stdfs::exists(desktop / "a.png"));
    EXPECT_EQ(read(desktop / "b.png"), "two");
    for (const auto& out : outputs) EXPECT_FALSE(out.desktop_path);

    std::vector<ValidatedDesignOutput> outside{output("d.png", "four")};
    const stdfs::path elsewhere = dir.path() / "d.png";
    std::ofstream(elsewhere) << "four";
    outside[0].path = elsewhere.string();
    EXPECT_EQ(copy_validated_outputs_to_directory(outside, output_dir, desktop).error().display(),
              "invalid design request: desktop copies may only originate from the managed task output directory");
}

TEST_F(Copies, TwoDesignsCopyingTheSameNameAtOnceKeepBoth) {
    // Two tasks' outputs under one name, copied to the same destination at the same time.
    const stdfs::path other_dir = dir.path() / "ws" / "design-2" / "output";
    stdfs::create_directories(other_dir);
    std::vector<ValidatedDesignOutput> first{output("商品主图-1.png", "first")};
    std::ofstream(other_dir / "商品主图-1.png") << "second";
    std::vector<ValidatedDesignOutput> second{ValidatedDesignOutput{(other_dir / "商品主图-1.png").string(), "商品主图-1.png",
                                                                    "image/png", 1, 1, 6, crypto::sha256_hex("second"), std::nullopt}};
    for (int round = 0; round < 20; ++round) {
        stdfs::remove_all(desktop);
        std::thread a([&] { EXPECT_TRUE(copy_validated_outputs_to_directory(first, output_dir, desktop)); });
        std::thread b([&] { EXPECT_TRUE(copy_validated_outputs_to_directory(second, other_dir, desktop)); });
        a.join();
        b.join();
        ASSERT_NE(first[0].desktop_path, second[0].desktop_path);
        EXPECT_EQ(read(*first[0].desktop_path), "first");
        EXPECT_EQ(read(*second[0].desktop_path), "second");
    }
}

TEST(DesignFiles, TaskDirectoryNames) {
    const struct {
        std::string id, name;
    } cases[] = {{"design-1-2", "design-1-2"}, {"a/b:c*d?\"e<f>g|h\\i", "a_b_c_d__e_f_g_h_i"}, {"", "task"},
                 {".", "task"}, {"..", "task"}, {"...", "..."}, {" x ", " x "}, {"tab\there\x7f", "tab_here_"},
                 {std::string(300, 'd'), std::string(215, 'd')}};
    for (const auto& c : cases) EXPECT_EQ(safe_task_directory(c.id), c.name) << c.id;
}

TEST(DesignFiles, AtomicWriters) {
    test::TempDir dir;
    const stdfs::path target = dir.path() / "out.png";
    // Each written below the folder, as a task's files are written below the workspaces.
    const auto at = [&](const char* name) { return *Destination::below(dir.path(), name); };
    EXPECT_EQ(write_bytes_atomic(at("out.png"), "").error().display(), "invalid design image: generated image is empty");
    EXPECT_FALSE(stdfs::exists(target));
    ASSERT_TRUE(write_bytes_atomic(at("out.png"), "v1"));
    ASSERT_TRUE(write_bytes_atomic(at("out.png"), "v2"));
    EXPECT_EQ(read(target), "v2");
    EXPECT_FALSE(stdfs::exists(dir.path() / "out.png.part"));

    const stdfs::path report = dir.path() / "r.json";
    ASSERT_TRUE(write_json_atomic(at("r.json"), json_record::Json{{"b", "商品"}, {"a", {1, 2}}}));
    EXPECT_EQ(read(report), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"商品\"\n}");
    EXPECT_FALSE(stdfs::exists(dir.path() / "r.json.tmp"));

    // What lies under the old fixed temporary names is no obstacle; a write that fails leaves the target as
    // it was and no temporary file behind.
    stdfs::create_directories(dir.path() / "out.png.part");
    ASSERT_TRUE(write_bytes_atomic(at("out.png"), "v3"));
    EXPECT_EQ(read(target), "v3");
    stdfs::create_directories(dir.path() / "taken.png" / "inside");
    EXPECT_TRUE(write_bytes_atomic(at("taken.png"), "v4").error().display().starts_with(
        "design file operation failed: "));
    EXPECT_EQ(test::names_in(dir.path()),
              (std::vector<std::string>{"out.png", "out.png.part", "r.json", "taken.png"}));
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
