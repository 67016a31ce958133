# window_smoke: the real program's window under a private X server and session bus
# (tests/window/window_smoke.py). Not registered when xvfb-run, dbus-run-session or Python are missing.
include_guard(GLOBAL)


find_program(NUVRA_XVFB_RUN xvfb-run)
find_program(NUVRA_DBUS_RUN_SESSION dbus-run-session)
find_package(Python3 COMPONENTS Interpreter)
if(NOT NUVRA_XVFB_RUN OR NOT NUVRA_DBUS_RUN_SESSION OR NOT Python3_Interpreter_FOUND)
  message(STATUS "window_smoke not registered: it needs xvfb-run, dbus-run-session and python3")
  return()
endif()

# The drag source that drops files on the window through XTest; without it the test skips drops.
set(NUVRA_WINDOW_DRAG_ARGS)
pkg_check_modules(NUVRA_DRAG_SOURCE IMPORTED_TARGET gtk+-3.0 x11 xtst)
if(NUVRA_DRAG_SOURCE_FOUND)
  add_executable(window_drag_source ${PROJECT_SOURCE_DIR}/tests/window/tools/drag_source.cpp)
  target_link_libraries(window_drag_source PRIVATE PkgConfig::NUVRA_DRAG_SOURCE)
  nuvra_apply_warnings(window_drag_source)
  set(NUVRA_WINDOW_DRAG_ARGS --drag-source $<TARGET_FILE:window_drag_source>)
else()
  message(STATUS "window_smoke drops no files: x11 and xtst development files are missing")
endif()

add_test(NAME window_smoke
         COMMAND ${NUVRA_DBUS_RUN_SESSION} -- ${NUVRA_XVFB_RUN} -a -s "-screen 0 1600x1200x24"
                 ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/window/window_smoke.py
                 --program $<TARGET_FILE:nuvra_ai_assistant> ${NUVRA_WINDOW_DRAG_ARGS})
set_tests_properties(window_smoke PROPERTIES TIMEOUT 600 LABELS window)
