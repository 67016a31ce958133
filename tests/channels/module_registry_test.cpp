#include "channels/module_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/app_paths.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

using json_record::OrderedJson;

OrderedJson manifest(std::string_view id, std::string_view kind = "skill") {
    OrderedJson m = OrderedJson::object();
    m["id"] = id;
    m["name"] = "模块";
    m["version"] = "1.0.0";
    m["kind"] = kind;
    m["entrypoint"] = std::string(id) + "/SKILL.md";
    m["minimumCoreVersion"] = "1.0.0";
    m["contractVersion"] = "1.0";
    m["checksum"] = std::string(64, 'a');
    m["enabled"] = true;
    m["permissions"] = OrderedJson::array();
    m["dependencies"] = OrderedJson::array();
    m["restartPolicy"] = "never";
    m["assignedExpertTemplates"] = OrderedJson::array({"visual"});
    return m;
}

class ModuleRegistryLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_dir_all(modules / "executors"));
        ASSERT_TRUE(create_dir_all(modules / "skills"));
    }

    void put(const std::string& relative, const OrderedJson& value) { put_text(relative, value.dump(2)); }
    void put_text(const std::string& relative, std::string_view text) {
        std::ofstream(modules / relative, std::ios::binary) << text;
    }

    std::string load_error() {
        auto loaded = ModuleRegistry::load(modules);
        return loaded ? "" : loaded.error().display();
    }

    test::TempDir dir;
    stdfs::path modules = dir.path() / "modules";
};

TEST_F(ModuleRegistryLoad, ReadsJsonFilesOfBothFoldersAndIgnoresEverythingElse) {
    auto executor = manifest("nuvra.memory", "executor");
    executor["entrypoint"] = "memory/index.js";
    executor["restartPolicy"] = "on_failure";
    executor["permissions"] = OrderedJson::array({"filesystem.read", "notifications.send"});
    put("executors/memory.json", executor);
    auto skill = manifest("b.skill");
    skill["dependencies"] = OrderedJson::array({"nuvra.memory", "a.skill"});
    skill["version"] = "2.0.0-beta.1+build.7";
    put("skills/b.json", skill);
    put("skills/a.json", manifest("a.skill"));
    put_text("skills/notes.txt", "not a manifest");
    put_text("skills/.json", "{");
    ASSERT_TRUE(create_dir_all(modules / "skills/folder.json"));
    ASSERT_TRUE(create_dir_all(modules / "skills/a.skill"));
    put_text("skills/a.skill/inner.json", "{");

    auto loaded = ModuleRegistry::load(modules);
    ASSERT_TRUE(loaded) << loaded.error().display();
    std::vector<std::string> ids;
    for (const auto& module : loaded->modules()) ids.push_back(module.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"nuvra.memory", "a.skill", "b.skill"}));
    EXPECT_EQ(loaded->find("nuvra.memory")->restart_policy, "on_failure");
    EXPECT_EQ(loaded->find("missing"), nullptr);
}

TEST_F(ModuleRegistryLoad, RefusesAManifestThatBreaksARule) {
    struct Case {
        const char* name;
        std::function<void(OrderedJson&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"id with a slash", [](OrderedJson& m) { m["id"] = "a/b"; }, "invalid module id"},
        {"id with a space", [](OrderedJson& m) { m["id"] = "a b"; }, "invalid module id"},
        {"kind of the other folder", [](OrderedJson& m) { m["kind"] = "executor"; },
         "module kind does not match its directory"},
        {"two-part version", [](OrderedJson& m) { m["version"] = "1.0"; }, "invalid module version"},
        {"leading zero", [](OrderedJson& m) { m["version"] = "01.0.0"; }, "invalid module version"},
        {"core version", [](OrderedJson& m) { m["minimumCoreVersion"] = "latest"; }, "invalid module version"},
        {"empty contract", [](OrderedJson& m) { m["contractVersion"] = ""; }, "missing contract version or checksum"},
        {"short checksum", [](OrderedJson& m) { m["checksum"] = std::string(31, 'f'); },
         "missing contract version or checksum"},
        {"restart policy", [](OrderedJson& m) { m["restartPolicy"] = "sometimes"; }, "invalid restart policy"},
        {"permission", [](OrderedJson& m) { m["permissions"] = OrderedJson::array({"browser.use", "shell.run"}); },
         "unknown module permission: shell.run"},
        {"empty dependency", [](OrderedJson& m) { m["dependencies"] = OrderedJson::array({""}); },
         "invalid module dependency: "},
        {"dependency character", [](OrderedJson& m) { m["dependencies"] = OrderedJson::array({"a;b"}); },
         "invalid module dependency: a;b"},
        {"itself", [](OrderedJson& m) { m["dependencies"] = OrderedJson::array({"x.skill"}); },
         "invalid module dependency: x.skill"},
        {"absolute entrypoint", [](OrderedJson& m) { m["entrypoint"] = "/etc/passwd"; },
         "module entrypoint escapes the modules directory"},
        {"climbing entrypoint", [](OrderedJson& m) { m["entrypoint"] = "x/../../../outside.md"; },
         "module entrypoint escapes the modules directory"},
        {"missing dependency", [](OrderedJson& m) { m["dependencies"] = OrderedJson::array({"nobody"}); },
         "module x.skill requires missing dependency nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = manifest("x.skill");
        c.change(m);
        put("skills/x.json", m);
        EXPECT_EQ(load_error(), c.error);
    }

    // An entrypoint may reach into a sibling folder of the modules directory.
    auto sibling = manifest("x.skill");
    sibling["entrypoint"] = "../executors/shared/SKILL.md";
    put("skills/x.json", sibling);
    EXPECT_EQ(load_error(), "");
}

TEST_F(ModuleRegistryLoad, RefusesADuplicateIdAndAnUnreadableManifest) {
    put("skills/one.json", manifest("same"));
    put("skills/two.json", manifest("same"));
    EXPECT_EQ(load_error(), "duplicate module id");

    stdfs::remove(modules / "skills/two.json");
    auto incomplete = manifest("other");
    incomplete.erase("checksum");
    put("skills/two.json", incomplete);
    EXPECT_NE(load_error().find("missing field `checksum`"), std::string::npos) << load_error();
}

TEST_F(ModuleRegistryLoad, MissingFoldersHoldNoModules) {
    stdfs::remove_all(modules);
    auto loaded = ModuleRegistry::load(modules);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_TRUE(loaded->modules().empty());
}

}  // namespace
}  // namespace nuvra
