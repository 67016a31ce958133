# The packaged skill texts (resources/skills) compiled into the library, each with its SHA-256.
#
# Included from the top-level CMakeLists.txt, this file adds a build step that regenerates
# generated/packaged_skill_files.cpp whenever a text changes, and appends that source to
# NUVRA_GENERATED_SOURCES. Run as a script (cmake -P) it is that build step itself.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---------------------------------------------------------------- the build step
  # Inputs: SKILLS_DIR (the resources folder) and OUTPUT (the generated source).
  file(GLOB_RECURSE skill_files RELATIVE ${SKILLS_DIR} ${SKILLS_DIR}/*.md)
  list(SORT skill_files)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(relative IN LISTS skill_files)
    file(READ ${SKILLS_DIR}/${relative} hex HEX)
    file(SHA256 ${SKILLS_DIR}/${relative} digest)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # One line per 32 bytes keeps the generated file readable in a diff.
    string(REGEX REPLACE "(('[^']+',){32})" "\\1\n    " bytes "${bytes}")
    string(APPEND arrays "const char kFile${index}[] = {\n    ${bytes}'\\0'};\n")
    string(APPEND entries "    {\"${relative}\", {kFile${index}, ${size}}, \"${digest}\"},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(content "// Generated from resources/skills by cmake/PackagedSkills.cmake. Do not edit.\n")
  string(APPEND content "#include \"core/packaged_skills.hpp\"\n\nnamespace nuvra::packaged_skills {\n\n")
  string(APPEND content "namespace {\n\n${arrays}\nconst EmbeddedFile kEmbedded[] = {\n${entries}};\n\n}  // namespace\n\n")
  string(APPEND content "std::span<const EmbeddedFile> embedded_files() { return kEmbedded; }\n\n")
  string(APPEND content "}  // namespace nuvra::packaged_skills\n")
  # Rewritten only on change, so an unchanged text set compiles nothing again.
  file(WRITE ${OUTPUT}.new "${content}")
  file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.new)
  return()
endif()

# ---------------------------------------------------------------- configure time
set(NUVRA_SKILLS_DIR ${PROJECT_SOURCE_DIR}/resources/skills)
set(NUVRA_PACKAGED_SKILLS_CPP ${PROJECT_BINARY_DIR}/generated/packaged_skill_files.cpp)
file(GLOB_RECURSE NUVRA_SKILL_INPUTS CONFIGURE_DEPENDS ${NUVRA_SKILLS_DIR}/*.md)

add_custom_command(
  OUTPUT ${NUVRA_PACKAGED_SKILLS_CPP}
  COMMAND ${CMAKE_COMMAND} -DSKILLS_DIR=${NUVRA_SKILLS_DIR} -DOUTPUT=${NUVRA_PACKAGED_SKILLS_CPP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${NUVRA_SKILL_INPUTS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the packaged skill texts"
  VERBATIM)

set_source_files_properties(${NUVRA_PACKAGED_SKILLS_CPP} PROPERTIES
  GENERATED TRUE
  SKIP_PRECOMPILE_HEADERS ON)

list(APPEND NUVRA_GENERATED_SOURCES ${NUVRA_PACKAGED_SKILLS_CPP})
