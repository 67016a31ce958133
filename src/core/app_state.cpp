#include "core/app_state.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include <fmt/format.h>

namespace nuvra {

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    // Drop our namespace: the type names are the ones the rest of the program speaks of.
    if (out.starts_with("nuvra::")) out.erase(0, 7);
    return out;
}

std::string AppState::not_managed_text(const std::type_info& type) {
    return fmt::format("state not managed for type `{}`", demangled_type_name(type));
}

}  // namespace nuvra
