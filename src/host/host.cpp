#include "host/host.hpp"

#include "common/http.hpp"

namespace nuvra::host {

std::vector<std::string> url_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (http::is_absolute_url(args[i])) urls.push_back(args[i]);
    }
    return urls;
}

std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir) {
    std::error_code ec;
    const std::filesystem::path installed = (exe_dir / ".." / "share" / "nuvra_ai_assistant").lexically_normal();
    if (std::filesystem::is_directory(installed, ec)) return installed;
    return exe_dir;
}

}  // namespace nuvra::host
