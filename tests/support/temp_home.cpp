#include "temp_home.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>

#include "common/fs.hpp"

namespace nuvra::test {

namespace stdfs = std::filesystem;

TempDir::TempDir() {
    std::error_code ec;
    auto base = stdfs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "nuvra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::system_category(), "cannot create a temporary directory");
    }
    // Canonical, so that tests comparing against canonicalised paths see the same text.
    path_ = stdfs::canonical(pattern);
}

TempDir::~TempDir() {
    // Deep trees too, which no path reaches the bottom of.
    if (fs::remove_tree(path_)) return;
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable, then try again.
    for (auto it = stdfs::recursive_directory_iterator(path_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
        }
    }
    std::ignore = fs::remove_tree(path_);
}

TempHome::TempHome() {
    if (char const* home = std::getenv("HOME")) previous_home_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
    if (previous_home_) {
        ::setenv("HOME", previous_home_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

stdfs::path TempHome::data_root() const {
    return home() / "Library" / "Application Support" / "OrvaneEcommerceAssistant";
}

stdfs::path TempHome::make_data_root() const {
    auto root = data_root();
    stdfs::create_directories(root);
    return root;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* saved = std::getenv(name)) saved_ = saved;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        ::setenv(name_, saved_->c_str(), 1);
    else
        ::unsetenv(name_);
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace nuvra::test
