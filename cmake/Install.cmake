# The installed tree: the program in bin/, its window host in lib/nuvra_ai_assistant/, its packaged resources in share/nuvra_ai_assistant/ (the
# resource directory the program finds at <exe dir>/../share/nuvra_ai_assistant), and the desktop entry.
#
# Resources: the memory and browser sidecar scripts (the browser's with its playwright-core), and
# executors/browser/runtime/node, a link to the system's
# Node.js as in the build tree. The skill texts and the page are compiled into the program.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(NUVRA_INSTALL_RESOURCE_DIR ${CMAKE_INSTALL_DATADIR}/nuvra_ai_assistant)

install(TARGETS nuvra_ai_assistant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS nuvra_window_host LIBRARY DESTINATION ${NUVRA_WINDOW_MODULE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/executors/memory/memory-sidecar.mjs
        DESTINATION ${NUVRA_INSTALL_RESOURCE_DIR}/executors/memory)
install(FILES ${PROJECT_SOURCE_DIR}/executors/browser/browser-sidecar.mjs
              ${PROJECT_SOURCE_DIR}/executors/browser/package.json
        DESTINATION ${NUVRA_INSTALL_RESOURCE_DIR}/executors/browser)
# The browser sidecar's playwright-core, when scripts/setup.sh has installed it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/executors/browser/node_modules
        DESTINATION ${NUVRA_INSTALL_RESOURCE_DIR}/executors/browser OPTIONAL)
# The channel sidecar; runtime/python/bin/python3 is a link to the system's python3.
install(FILES ${PROJECT_SOURCE_DIR}/executors/channels/channel-sidecar.py
        DESTINATION ${NUVRA_INSTALL_RESOURCE_DIR}/executors/channels)

# Paths under the prefix are taken at install time, so `cmake --install --prefix <dir>` lays out a tree
# that starts from <dir>; DESTDIR staging is honoured.
install(CODE "
  set(resources \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NUVRA_INSTALL_RESOURCE_DIR}\")
  file(MAKE_DIRECTORY \"\${resources}/executors/browser/runtime\")
  file(REMOVE \"\${resources}/executors/browser/runtime/node\")
  file(CREATE_LINK \"${NUVRA_NODE}\" \"\${resources}/executors/browser/runtime/node\" SYMBOLIC)
  message(STATUS \"Linking: \${resources}/executors/browser/runtime/node -> ${NUVRA_NODE}\")
  file(MAKE_DIRECTORY \"\${resources}/runtime/python/bin\")
  file(REMOVE \"\${resources}/runtime/python/bin/python3\")
  file(CREATE_LINK \"${NUVRA_PYTHON}\" \"\${resources}/runtime/python/bin/python3\" SYMBOLIC)

  # The desktop entry starts the installed program by its full path.
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/nuvra_ai_assistant.desktop\" entry)
  string(REPLACE \"Exec=nuvra_ai_assistant \" \"Exec=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/nuvra_ai_assistant \"
         entry \"\${entry}\")
  set(applications \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  file(MAKE_DIRECTORY \"\${applications}\")
  file(WRITE \"\${applications}/nuvra_ai_assistant.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \${applications}/nuvra_ai_assistant.desktop\")
")
