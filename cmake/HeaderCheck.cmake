# header_check: compiles every header under src/ in a translation unit of its own, without the
# library's precompiled header, so a header that leans on what its includer happened to include first
# fails the build.
#
# Whether a header stands on its own does not depend on the configuration, so one configuration checks
# it: the release preset builds it by default (NUVRA_HEADER_CHECK), the sanitizer preset that the tests
# use only on request (`cmake --build --preset dev --target header_check`), where it would cost about a
# tenth of a clean build and catch no fault a test could. The units emit next to no code and are compiled
# without sanitizers or debug information, which say nothing about a header's includes.

file(GLOB_RECURSE NUVRA_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src
     ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp)
set(NUVRA_HEADER_CHECK_SOURCES)
foreach(header IN LISTS NUVRA_HEADERS)
  set(unit ${CMAKE_BINARY_DIR}/header_check/${header}.cpp)
  file(GENERATE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
  list(APPEND NUVRA_HEADER_CHECK_SOURCES ${unit})
endforeach()

if(NUVRA_HEADER_CHECK)
  add_library(header_check OBJECT ${NUVRA_HEADER_CHECK_SOURCES})
else()
  add_library(header_check OBJECT EXCLUDE_FROM_ALL ${NUVRA_HEADER_CHECK_SOURCES})
endif()
target_include_directories(header_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(header_check PRIVATE nuvra_deps)
if(NUVRA_DEV_BUILD)
  target_compile_definitions(header_check PRIVATE NUVRA_DEV_BUILD=1)
endif()
nuvra_apply_warnings(header_check)
# Each header in a unit of its own, never batched.
set_target_properties(header_check PROPERTIES UNITY_BUILD OFF)
target_compile_options(header_check PRIVATE -fno-sanitize=all -g0)
