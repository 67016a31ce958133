# The Office command-line program we ship (tools/officecli), built into the resource directory as
# executors/office/officecli, and its SHA-256 compiled into the library as the pinned digest.
#
# Include after the core library exists.

include(GNUInstallDirs)

add_executable(nuvra_officecli ${PROJECT_SOURCE_DIR}/tools/officecli/officecli.cpp)
target_link_libraries(nuvra_officecli PRIVATE PkgConfig::LIBZIP PkgConfig::PUGIXML)
set_target_properties(nuvra_officecli PROPERTIES OUTPUT_NAME officecli
                      RUNTIME_OUTPUT_DIRECTORY ${NUVRA_RESOURCE_DIR}/executors/office)
nuvra_apply_warnings(nuvra_officecli)

set(NUVRA_OFFICECLI_DIGEST_HEADER ${CMAKE_BINARY_DIR}/generated/office/officecli_digest.hpp)
add_custom_command(
  OUTPUT ${NUVRA_OFFICECLI_DIGEST_HEADER}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:nuvra_officecli> -DHEADER=${NUVRA_OFFICECLI_DIGEST_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/OfficecliDigest.cmake
  DEPENDS nuvra_officecli ${PROJECT_SOURCE_DIR}/cmake/OfficecliDigest.cmake
  COMMENT "Pinning the officecli digest"
  VERBATIM)
add_custom_target(nuvra_officecli_digest DEPENDS ${NUVRA_OFFICECLI_DIGEST_HEADER})
add_dependencies(nuvra_ai_assistant_lib nuvra_officecli_digest)
# Only the runner reads the digest, so only its compile line names the generated folder.
set_property(SOURCE src/office/office_cli.cpp TARGET_DIRECTORY nuvra_ai_assistant_lib APPEND PROPERTY
             INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)
# The development folder: joined with "../executors/office" it names the build tree's copy.
set_property(SOURCE src/office/office_cli.cpp TARGET_DIRECTORY nuvra_ai_assistant_lib APPEND PROPERTY
             COMPILE_DEFINITIONS NUVRA_OFFICECLI_DEV_DIR="${NUVRA_RESOURCE_DIR}/executors")
set_property(SOURCE src/office/office_cli.cpp TARGET_DIRECTORY nuvra_ai_assistant_lib APPEND PROPERTY
             OBJECT_DEPENDS ${NUVRA_OFFICECLI_DIGEST_HEADER})

install(PROGRAMS $<TARGET_FILE:nuvra_officecli> DESTINATION ${CMAKE_INSTALL_DATADIR}/nuvra_ai_assistant/executors/office)
