# The page (web/) is built with npm at build time, never at configure time, into this build
# directory's own copy of the output, so several build directories never race over web/dist. The
# embedder then compresses that output into a generated source that the core library compiles.
#
# Rebuilds happen only when a web source changes: the npm step's inputs are listed below (the globs
# re-run when files are added or removed), and the embedder rewrites its output only on change.

set(NUVRA_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(NUVRA_WEB_DIST ${PROJECT_BINARY_DIR}/web/dist)
set(NUVRA_WEB_STAMP ${PROJECT_BINARY_DIR}/web/build.stamp)
set(NUVRA_EMBEDDED_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)

find_program(NUVRA_NPM npm REQUIRED)
if(NOT EXISTS ${NUVRA_WEB_DIR}/node_modules)
  message(WARNING "web/node_modules is missing: run scripts/setup.sh (npm ci) before building")
endif()

file(GLOB_RECURSE NUVRA_WEB_INPUTS CONFIGURE_DEPENDS
  ${NUVRA_WEB_DIR}/src/*
  ${NUVRA_WEB_DIR}/public/*)
file(GLOB NUVRA_WEB_CONFIG_INPUTS CONFIGURE_DEPENDS
  ${NUVRA_WEB_DIR}/vite.config.*
  ${NUVRA_WEB_DIR}/tsconfig*.json)
# vite leaves vite.config.ts.timestamp-….mjs beside its config while it runs.
list(FILTER NUVRA_WEB_CONFIG_INPUTS EXCLUDE REGEX "\\.timestamp-")
list(APPEND NUVRA_WEB_INPUTS
  ${NUVRA_WEB_CONFIG_INPUTS}
  ${NUVRA_WEB_DIR}/index.html
  ${NUVRA_WEB_DIR}/package.json
  ${NUVRA_WEB_DIR}/package-lock.json)

# The customer website the page opens the console of, compiled into the page. The settings file changes
# only when the value does, and the page is rebuilt then.
set(NUVRA_CUSTOMER_WEBSITE "https://www.nuvra.example/" CACHE STRING
    "The customer website (an https:// origin ending in /) compiled into the page")
set(NUVRA_WEB_SETTINGS ${PROJECT_BINARY_DIR}/web/settings.txt)
file(CONFIGURE OUTPUT ${NUVRA_WEB_SETTINGS} CONTENT "NUVRA_CUSTOMER_WEBSITE=${NUVRA_CUSTOMER_WEBSITE}\n")
list(APPEND NUVRA_WEB_INPUTS ${NUVRA_WEB_SETTINGS})

# "npm run build -- …" passes the options on to vite, the script's last command.
add_custom_command(
  OUTPUT ${NUVRA_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env NUVRA_CUSTOMER_WEBSITE=${NUVRA_CUSTOMER_WEBSITE}
          ${NUVRA_NPM} run --silent build -- --outDir ${NUVRA_WEB_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${NUVRA_WEB_STAMP}
  DEPENDS ${NUVRA_WEB_INPUTS}
  WORKING_DIRECTORY ${NUVRA_WEB_DIR}
  COMMENT "Building the page (npm run build)"
  VERBATIM)

add_executable(nuvra_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(nuvra_embed_assets PRIVATE PkgConfig::BROTLI)
nuvra_apply_warnings(nuvra_embed_assets)

add_custom_command(
  OUTPUT ${NUVRA_EMBEDDED_ASSETS_CPP}
  COMMAND nuvra_embed_assets ${NUVRA_WEB_DIST} ${NUVRA_EMBEDDED_ASSETS_CPP}
  DEPENDS nuvra_embed_assets ${NUVRA_WEB_STAMP}
  COMMENT "Embedding the page's assets"
  VERBATIM)

# Megabytes of literals gain nothing from the shared precompiled header.
set_source_files_properties(${NUVRA_EMBEDDED_ASSETS_CPP} PROPERTIES
  GENERATED TRUE
  SKIP_PRECOMPILE_HEADERS ON)

list(APPEND NUVRA_GENERATED_SOURCES ${NUVRA_EMBEDDED_ASSETS_CPP})
