# The window host (src/host/gtk/gtk_host.cpp: GTK and WebKit) as a module of its own that the program
# loads only when it opens a window, so that a headless run maps none of the toolkit's libraries. The
# module takes the core's symbols from the executable, which exports them and carries the whole core
# library (the module may use what no headless path reaches). It lies in <libdir>/nuvra_ai_assistant,
# in the build tree as in the installed one, and the program finds it there from its own directory.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(NUVRA_WINDOW_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/nuvra_ai_assistant)
cmake_path(RELATIVE_PATH NUVRA_WINDOW_MODULE_DIR BASE_DIRECTORY ${CMAKE_INSTALL_BINDIR}
           OUTPUT_VARIABLE NUVRA_WINDOW_MODULE_FROM_BIN)

add_library(nuvra_window_host MODULE src/host/gtk/gtk_host.cpp)
target_include_directories(nuvra_window_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
# The core's own libraries are already loaded by the program; the toolkit's come with the module.
target_link_libraries(nuvra_window_host PRIVATE nuvra_deps PkgConfig::GTK)
if(NUVRA_DEV_BUILD)
  target_compile_definitions(nuvra_window_host PRIVATE NUVRA_DEV_BUILD=1)
endif()
set_target_properties(nuvra_window_host PROPERTIES
  PREFIX "" OUTPUT_NAME window_host
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${NUVRA_WINDOW_MODULE_DIR})
nuvra_apply_warnings(nuvra_window_host)

set_property(SOURCE src/host/window_module.cpp TARGET_DIRECTORY nuvra_ai_assistant_lib APPEND PROPERTY
             COMPILE_DEFINITIONS NUVRA_WINDOW_MODULE="${NUVRA_WINDOW_MODULE_FROM_BIN}/window_host.so")

set_target_properties(nuvra_ai_assistant PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(nuvra_ai_assistant nuvra_window_host)
