#include "app/run.hpp"

#ifdef __SANITIZE_ADDRESS__
// The window host's libraries are loaded with dlopen, so their thread-local storage is dynamic; the
// sanitizer runtime's tracking of it (GCC 12, glibc 2.36) makes the leak check's tracer fault at exit.
// The leak check still runs; it leaves those libraries' dynamic thread-local blocks out.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char** argv) {
    return nuvra::run(nuvra::parse_run_options(argc, argv));
}
