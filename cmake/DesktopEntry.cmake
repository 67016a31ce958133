# The desktop entry that makes the program the handler of "orvane-ecom:" links. The build tree gets
# the installed layout's share/applications/ copy, so a developer can register it from there.
include_guard(GLOBAL)
include(GNUInstallDirs)

configure_file(${PROJECT_SOURCE_DIR}/packaging/nuvra_ai_assistant.desktop
               ${PROJECT_BINARY_DIR}/share/applications/nuvra_ai_assistant.desktop COPYONLY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nuvra_ai_assistant.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
