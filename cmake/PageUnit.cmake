# The page's pure routines under Vitest (web/src/**/*.test.ts), run with the page's own node_modules
# that scripts/setup.sh installs with npm ci.

find_program(NUVRA_NPM npm)
if(NOT NUVRA_NPM)
  message(WARNING "npm was not found: the page_unit test is not registered")
  return()
endif()
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/web/node_modules/vitest)
  message(WARNING "web/node_modules is missing: run scripts/setup.sh (npm ci) before running page_unit")
endif()

add_test(NAME page_unit
  COMMAND ${NUVRA_NPM} run --silent test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
set_tests_properties(page_unit PROPERTIES
  TIMEOUT 600
  PROCESSORS 2
  LABELS page
  ENVIRONMENT "CI=true;NO_COLOR=1")
