#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::test {

// A fresh empty directory, removed with everything in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Points HOME at a fresh temporary directory for the life of the object and restores HOME afterwards.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& home() const { return dir_.path(); }
    // "$HOME/Library/Application Support/OrvaneEcommerceAssistant" (not created).
    std::filesystem::path data_root() const;
    // data_root(), created with its parents.
    std::filesystem::path make_data_root() const;

  private:
    TempDir dir_;
    std::optional<std::string> previous_home_;
};

// The names of the entries directly in `dir`, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Sets (or, given nothing, removes) an environment variable for the lifetime of the value, then puts
// back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_all(const std::filesystem::path& path);

}  // namespace nuvra::test
