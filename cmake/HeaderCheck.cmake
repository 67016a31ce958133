# header_check: compiles every header under src/ in a translation unit of its own, without the
# library's precompiled header, so a header that leans on what its includer happened to include first
# fails the build. Part of the default build.
#
# Whether a header stands on its own does not depend on sanitizers or debug information, and these
# units emit next to no code: they are compiled without either, which halves their cost in the
# sanitizer build (about a tenth of a clean build).

file(GLOB_RECURSE NUVRA_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src
     ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp)
set(NUVRA_HEADER_CHECK_SOURCES)
foreach(header IN LISTS NUVRA_HEADERS)
  set(unit ${CMAKE_BINARY_DIR}/header_check/${header}.cpp)
  file(GENERATE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
  list(APPEND NUVRA_HEADER_CHECK_SOURCES ${unit})
endforeach()

add_library(header_check OBJECT ${NUVRA_HEADER_CHECK_SOURCES})
target_include_directories(header_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(header_check PRIVATE nuvra_deps)
if(NUVRA_DEV_BUILD)
  target_compile_definitions(header_check PRIVATE NUVRA_DEV_BUILD=1)
endif()
nuvra_apply_warnings(header_check)
target_compile_options(header_check PRIVATE -fno-sanitize=all -g0)
