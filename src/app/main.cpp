#include <cstdio>

#include "app/app_info.hpp"

int main() {
    std::printf("%.*s\n", static_cast<int>(nuvra::app_info::kVersion.size()), nuvra::app_info::kVersion.data());
    return 0;
}
