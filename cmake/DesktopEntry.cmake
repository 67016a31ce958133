# The desktop entry that makes the program the handler of "orvane-ecom:" links. The build tree gets
# the installed layout's share/applications/ copy, starting the build tree's program, so a developer
# can register it from there; the installed entry is written by cmake/Install.cmake.
include_guard(GLOBAL)

set(NUVRA_DESKTOP_ENTRY ${PROJECT_SOURCE_DIR}/packaging/nuvra_ai_assistant.desktop)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NUVRA_DESKTOP_ENTRY})
file(READ ${NUVRA_DESKTOP_ENTRY} entry)
string(REPLACE "Exec=nuvra_ai_assistant " "Exec=${CMAKE_BINARY_DIR}/bin/nuvra_ai_assistant " entry "${entry}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/share/applications/nuvra_ai_assistant.desktop CONTENT "${entry}"
     @ONLY)
