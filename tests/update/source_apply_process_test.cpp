// A source tree patched by the real program against the local cloud stand-in, with a write failing
// midway: the program runs in its own mount namespace where one directory of the tree is a read-only
// bind mount. The tree is rolled back byte for byte; once the fault is gone the same update applies.

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "process_fixture.hpp"
#include "support/read_only_mount.hpp"
#include "update/update_files.hpp"
#include "update_test_support.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

const std::string kSeed(32, '\x11');

using Tree = std::map<std::string, std::string>;

Tree snapshot(const stdfs::path& root) {
    Tree tree;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        tree[relative] = entry.is_directory() ? "<dir>" : *fs::read_file(entry.path());
    }
    return tree;
}

void write_tree(const stdfs::path& root, const Tree& tree) {
    for (const auto& [path, bytes] : tree) {
        stdfs::create_directories((root / path).parent_path());
        ASSERT_TRUE(fs::write_file(root / path, bytes));
    }
}

const std::string kOldMarker = R"({"version":"1.4.0"})";
const std::string kNewMarker = R"({"version":"1.5.0"})";

class SourceApplyProcess : public test::UpdateProcess {
  protected:
    // Five changes; the third lands in locked/, the directory the fault makes read-only.
    void offer_release() {
        const Json change_list = Json::array({
            change("a.txt", "modify", "old a", "new a"),
            change("added.txt", "add", std::nullopt, "added"),
            change("locked/c.txt", "modify", "old c", "new c"),
            change("retired.txt", "delete", "bye", std::nullopt),
            change("nuvra-source-version.json", "modify", kOldMarker, kNewMarker),
        });
        const std::string package = test::zip_of({{"a.txt", "new a"},
                                                  {"added.txt", "added"},
                                                  {"locked/c.txt", "new c"},
                                                  {"nuvra-source-version.json", kNewMarker}});
        Json release = Json::parse(test::payload_of(test::client_release()));
        release.erase("size");
        release.erase("sha256");
        release.update({{"releaseId", "rel-site-150"},
                        {"product", "nuvra-cloud"},
                        {"packageType", "website-source"},
                        {"version", "1.5.0"},
                        {"minimumVersion", "1.4.0"},
                        {"source", {{"baseVersion", "1.4.0"}, {"files", change_list}}}});
        const Json offer = offer_signed(release, kSeed, "k1", {{"rel-site-150", crypto::base64_encode(package)}});
        write_config({{"k1", offer["publicKey"]}});
    }

    static Json change(const std::string& path, const std::string& action, std::optional<std::string> base,
                       std::optional<std::string> next) {
        return {{"path", path},
                {"action", action},
                {"baseSha256", base ? Json(crypto::sha256_hex(*base)) : Json(nullptr)},
                {"sha256", next ? Json(crypto::sha256_hex(*next)) : Json(nullptr)}};
    }

    Json apply(const test::HeadlessProgram& program) const {
        return program.call("apply_simple_source_update",
                            {{"releaseId", "rel-site-150"}, {"sourceRoot", tree.path().string()}, {"confirmed", true}});
    }

    test::TempDir tree;
};

TEST_F(SourceApplyProcess, AWriteFailingMidwayRollsBackAndTheSameUpdateAppliesOnceTheFaultIsGone) {
    const Tree original{{"nuvra-source-version.json", kOldMarker},
                        {"a.txt", "old a"},
                        {"locked/c.txt", "old c"},
                        {"retired.txt", "bye"},
                        {"mine.txt", "the customer's own file"}};
    write_tree(tree.path(), original);
    if (auto why = test::read_only_unavailable(tree.path() / "locked")) GTEST_SKIP() << *why;
    offer_release();

    const std::string root = tree.path().string();
    {
        test::HeadlessProgram program(home.path(), cloud.origin(), {}, test::read_only_launcher(tree.path() / "locked"));
        sign_up(program);
        const Json checked = program.call("check_simple_update",
                                          {{"channel", "stable"}, {"packageType", "website-source"}, {"sourceRoot", root}});
        ASSERT_EQ(checked["value"]["release"]["version"], "1.5.0") << checked.dump();
        const Json downloaded =
            program.call("download_simple_update", {{"releaseId", "rel-site-150"}, {"sourceRoot", root}});
        ASSERT_EQ(downloaded["ok"], true) << downloaded.dump();

        const Tree before = snapshot(tree.path());
        EXPECT_EQ(apply(program),
                  Json({{"ok", false}, {"error", "源码更新失败，已恢复本次修改：Read-only file system (os error 30)"}}));
        Tree after = snapshot(tree.path());
        // The advisory lock's file stays in the tree, empty.
        EXPECT_EQ(after[std::string(update_files::kSourceLock)], "");
        after.erase(std::string(update_files::kSourceLock));
        EXPECT_EQ(after, before);
        EXPECT_FALSE(stdfs::exists(tree.path() / update_files::kSourceMarker));
        (void)program.terminate(std::chrono::seconds(30));
    }

    // A program outside that namespace: the same package and release, applied to the restored tree.
    test::HeadlessProgram program(home.path(), cloud.origin());
    sign_in(program);
    const Json applied = apply(program);
    ASSERT_EQ(applied["ok"], true) << applied.dump();
    EXPECT_TRUE(applied["value"].get<std::string>().starts_with("源码已更新至 1.5.0。")) << applied.dump();
    Tree patched = snapshot(tree.path());
    patched.erase(std::string(update_files::kSourceLock));
    EXPECT_EQ(patched, (Tree{{"nuvra-source-version.json", kNewMarker},
                             {"a.txt", "new a"},
                             {"added.txt", "added"},
                             {"locked", "<dir>"},
                             {"locked/c.txt", "new c"},
                             {"mine.txt", "the customer's own file"}}));
}

}  // namespace
}  // namespace nuvra
