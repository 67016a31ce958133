#pragma once

// The module manifests under modules/executors and modules/skills, read and checked at start-up.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/json_record.hpp"

namespace nuvra {

// One module's manifest. Members beyond these (such as assignedExpertTemplates) are ignored.
struct ModuleManifest {
    std::string id;
    std::string name;
    std::string version;
    std::string kind;
    std::string entrypoint;
    std::string minimum_core_version;
    std::string contract_version;
    std::string checksum;
    bool enabled = false;
    std::vector<std::string> permissions;
    std::vector<std::string> dependencies;
    std::string restart_policy;

    static constexpr std::string_view record_name = "ModuleManifest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("id", &ModuleManifest::id),
                          json_record::field("name", &ModuleManifest::name),
                          json_record::field("version", &ModuleManifest::version),
                          json_record::field("kind", &ModuleManifest::kind),
                          json_record::field("entrypoint", &ModuleManifest::entrypoint),
                          json_record::field("minimumCoreVersion", &ModuleManifest::minimum_core_version),
                          json_record::field("contractVersion", &ModuleManifest::contract_version),
                          json_record::field("checksum", &ModuleManifest::checksum),
                          json_record::field("enabled", &ModuleManifest::enabled),
                          json_record::field("permissions", &ModuleManifest::permissions),
                          json_record::field("dependencies", &ModuleManifest::dependencies),
                          json_record::field("restartPolicy", &ModuleManifest::restart_policy)};
    }
};

namespace module_registry {

// Checks one manifest found in the folder of `expected_kind` ("executor" or "skill"); the error is the
// rule it breaks. Rules that need the other manifests (duplicates, dependencies) are checked by load.
std::expected<void, std::string> check_manifest(const ModuleManifest& manifest, std::string_view expected_kind);

}  // namespace module_registry

class ModuleRegistry {
public:
    // Reads every regular *.json file directly in modules_dir/executors and modules_dir/skills (a folder
    // that does not exist holds none) and checks each manifest and every dependency between them.
    static std::expected<ModuleRegistry, IoError> load(std::filesystem::path modules_dir);

    const std::filesystem::path& modules_dir() const { return modules_dir_; }
    // In load order: executors, then skills, each folder by file name.
    const std::vector<ModuleManifest>& modules() const { return modules_; }
    const ModuleManifest* find(std::string_view id) const;

private:
    std::filesystem::path modules_dir_;
    std::vector<ModuleManifest> modules_;
};

}  // namespace nuvra
