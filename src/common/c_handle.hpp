#pragma once

// Owning pointers to the objects of C libraries, each released by its library's own function:
// `CHandle<CURL, curl_easy_cleanup>`.

#include <memory>

namespace nuvra {

// The deleter that hands the pointer to `Release` (whose result, if any, is dropped).
template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* pointer) const {
        static_cast<void>(Release(pointer));
    }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace nuvra
