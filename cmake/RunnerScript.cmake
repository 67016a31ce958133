# The client update runner script (src/update/runner.ps1) compiled into the library as one constant,
# written out byte for byte by the install preparation.
#
# Included from the top-level CMakeLists.txt, this file adds a build step that regenerates
# generated/runner_script.cpp whenever the script changes, and appends that source to
# NUVRA_GENERATED_SOURCES. Run as a script (cmake -P) it is that build step itself.

if(CMAKE_SCRIPT_MODE_FILE)
  # Inputs: SCRIPT (the runner text) and OUTPUT (the generated source).
  file(READ ${SCRIPT} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('[^']+',){32})" "\\1\n    " bytes "${bytes}")
  set(content "// Generated from src/update/runner.ps1 by cmake/RunnerScript.cmake. Do not edit.\n")
  string(APPEND content "#include \"update/runner_script.hpp\"\n\nnamespace nuvra::simple_updater {\n\n")
  string(APPEND content "namespace {\nconst char kRunner[] = {\n    ${bytes}'\\0'};\n}  // namespace\n\n")
  string(APPEND content "std::string_view runner_script() { return {kRunner, ${size}}; }\n\n")
  string(APPEND content "}  // namespace nuvra::simple_updater\n")
  file(WRITE ${OUTPUT}.new "${content}")
  file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.new)
  return()
endif()

set(NUVRA_RUNNER_SCRIPT ${PROJECT_SOURCE_DIR}/src/update/runner.ps1)
set(NUVRA_RUNNER_SCRIPT_CPP ${PROJECT_BINARY_DIR}/generated/runner_script.cpp)

add_custom_command(
  OUTPUT ${NUVRA_RUNNER_SCRIPT_CPP}
  COMMAND ${CMAKE_COMMAND} -DSCRIPT=${NUVRA_RUNNER_SCRIPT} -DOUTPUT=${NUVRA_RUNNER_SCRIPT_CPP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${NUVRA_RUNNER_SCRIPT} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the client update runner script"
  VERBATIM)

set_source_files_properties(${NUVRA_RUNNER_SCRIPT_CPP} PROPERTIES
  GENERATED TRUE
  SKIP_PRECOMPILE_HEADERS ON)

list(APPEND NUVRA_GENERATED_SOURCES ${NUVRA_RUNNER_SCRIPT_CPP})
