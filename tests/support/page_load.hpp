#pragma once

#include <string>
#include <string_view>

namespace nuvra::test {

// The beginning of the load id that the bridge script `script` gives its page: "load-<run>-<number>-" of
// the headless host, or "" when it gives none. The page adds a random part.
inline std::string load_id_prefix_in(std::string_view script) {
    const std::size_t call = script.rfind("})(");
    const std::size_t at = call == std::string_view::npos ? call : script.find("\"load-", call);
    if (at == std::string_view::npos) return {};
    const std::size_t end = script.find('"', at + 1);
    return std::string(script.substr(at + 1, end - at - 1));
}

// "<page>.<load id>": the ids of a load of the page `page` whose bridge script is `script`, as its calls
// carry them before their number.
inline std::string page_load_in(std::string_view script, std::string_view page = "page-a") {
    return std::string(page) + "." + load_id_prefix_in(script) + "x";
}

}  // namespace nuvra::test
