#include "common/errors.hpp"

#include <cstring>

#include <fmt/format.h>

namespace nuvra {

std::string os_error_text(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
    return ec.message();
}

std::string errno_text(int error) { return os_error_text({error, std::system_category()}); }

std::string IoError::display() const { return message.empty() ? os_error_text(code) : message; }

}  // namespace nuvra
