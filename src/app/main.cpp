#include "app/run.hpp"

int main(int argc, char** argv) {
    return nuvra::run(nuvra::parse_run_options(argc, argv));
}
