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

}  // namespace nuvra::host
