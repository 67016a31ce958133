# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
# Linked by the window host only (cmake/WindowHost.cmake): a headless run loads none of it. Its headers
# stay on every target's include path, where they have always been, so that the compile lines (and the
# compiler cache's entries) of the core do not change with where the toolkit is linked.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_library(nuvra_toolkit_headers INTERFACE)
target_include_directories(nuvra_toolkit_headers SYSTEM INTERFACE
                           $<TARGET_PROPERTY:PkgConfig::GTK,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(nuvra_toolkit_headers INTERFACE $<TARGET_PROPERTY:PkgConfig::GTK,INTERFACE_COMPILE_OPTIONS>)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Office and PDF files: ZIP packages, XML, images, workbooks, PDF page trees.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# libvips is linked without its long include list: its headers need only GLib's, which every file has.
pkg_check_modules(VIPS REQUIRED vips)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
# Document previews: PDF text, and the older binary Excel workbooks (xls). Linked without include lists:
# their headers are found under /usr/include as <poppler/cpp/…> and <freexl.h>.
pkg_check_modules(POPPLER_CPP REQUIRED poppler-cpp)
pkg_check_modules(FREEXL REQUIRED freexl)

add_library(nuvra_deps INTERFACE)
target_link_libraries(nuvra_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  PkgConfig::SQLITE3 PkgConfig::GLIB nuvra_toolkit_headers PkgConfig::BROTLI PkgConfig::HTTPLIB PkgConfig::SECRET
  PkgConfig::LIBZIP PkgConfig::PUGIXML PkgConfig::XLSXWRITER PkgConfig::QPDF ${VIPS_LINK_LIBRARIES}
  ${POPPLER_CPP_LINK_LIBRARIES} ${FREEXL_LINK_LIBRARIES}
  Threads::Threads)

if(NUVRA_SANITIZE)
  target_compile_options(nuvra_deps INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(nuvra_deps INTERFACE -fsanitize=address,undefined)
endif()
