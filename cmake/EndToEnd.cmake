# The page in headless Chromium against the real program: e2e/*.test.mjs under node's test runner, with
# playwright-core (installed in e2e/node_modules by scripts/setup.sh) driving Debian's Chromium. Each test
# file starts the program itself as a headless host with a temporary HOME, and those that sign in start
# the local cloud stand-in on a port of their own. What the tests leave for a person to look at (the
# turns' screenshots) goes to build/<preset>/e2e-artifacts, which stays after the run.

find_program(NUVRA_NODE node REQUIRED)
set(NUVRA_CHROMIUM /usr/bin/chromium CACHE FILEPATH "The Chromium that the end-to-end tests drive")
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/e2e/node_modules/playwright-core)
  message(WARNING "e2e/node_modules is missing: run scripts/setup.sh (npm ci) before running e2e_page")
endif()

set(NUVRA_E2E_ARTIFACTS ${CMAKE_BINARY_DIR}/e2e-artifacts)
file(MAKE_DIRECTORY ${NUVRA_E2E_ARTIFACTS})

# One CTest test per file, so the files run side by side and each keeps its own time limit.
file(GLOB NUVRA_E2E_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/e2e/*.test.mjs)
foreach(file ${NUVRA_E2E_TESTS})
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME e2e_page_${name}
    COMMAND ${NUVRA_NODE} --test ${file}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/e2e)
  set_tests_properties(e2e_page_${name} PROPERTIES
    TIMEOUT 600
    PROCESSORS 2
    LABELS e2e
    ENVIRONMENT "NUVRA_E2E_ARTIFACTS=${NUVRA_E2E_ARTIFACTS};NUVRA_EXE=$<TARGET_FILE:nuvra_ai_assistant>;NUVRA_LOCAL_CLOUD_EXE=$<TARGET_FILE:nuvra_local_cloud>;NUVRA_LOCAL_CLOUD_CA=${CMAKE_BINARY_DIR}/local_cloud/cert.pem;NUVRA_CHROMIUM=${NUVRA_CHROMIUM};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
endforeach()
