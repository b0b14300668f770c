# Locates the libraries that do not come from Debian: ggml, llama-server,
# sherpa-onnx and ONNX Runtime, all built or unpacked by tools/setup.sh into
# one cache folder named by VOKRA_DEPS.
set(_vokra_default_deps "$ENV{HOME}/.cache/vokra/current")
if(DEFINED ENV{VOKRA_DEPS})
  set(_vokra_default_deps "$ENV{VOKRA_DEPS}")
endif()
set(VOKRA_DEPS "${_vokra_default_deps}" CACHE PATH "Dependency cache made by tools/setup.sh")

set(_vokra_setup_hint "Run tools/setup.sh (it builds them into ~/.cache/vokra) or point -DVOKRA_DEPS at its cache folder.")
if(NOT EXISTS "${VOKRA_DEPS}/.complete")
  message(FATAL_ERROR "The dependency cache '${VOKRA_DEPS}' is missing or incomplete (ggml, llama-server, sherpa-onnx, ONNX Runtime). ${_vokra_setup_hint}")
endif()
get_filename_component(VOKRA_DEPS "${VOKRA_DEPS}" REALPATH)

# Node.js for the page tests and the tests' npm packages: the one set-up
# unpacked where the machine's own is too old for them, else the machine's
# (looked for at each configure, so a set-up that changes it takes effect).
find_program(NODE_PROGRAM node PATHS "${VOKRA_DEPS}/node/bin" NO_DEFAULT_PATH NO_CACHE)
if(NOT NODE_PROGRAM)
  find_program(NODE_PROGRAM node NO_CACHE)
endif()

function(_vokra_import name file)
  if(NOT EXISTS "${VOKRA_DEPS}/lib/${file}")
    message(FATAL_ERROR "${file} is missing from '${VOKRA_DEPS}/lib'. ${_vokra_setup_hint}")
  endif()
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${VOKRA_DEPS}/lib/${file}"
    IMPORTED_NO_SONAME FALSE)
endfunction()

# The CPU back end is not linked: ggml's registry loads the variant of
# libggml-cpu-*.so that fits the processor at run time.
_vokra_import(vokra_dep_ggml_base libggml-base.so)
_vokra_import(vokra_dep_ggml_core libggml.so)
add_library(vokra::ggml INTERFACE IMPORTED GLOBAL)
target_include_directories(vokra::ggml INTERFACE "${VOKRA_DEPS}/include")
target_link_libraries(vokra::ggml INTERFACE vokra_dep_ggml_core vokra_dep_ggml_base)

_vokra_import(vokra_dep_onnxruntime libonnxruntime.so)
_vokra_import(vokra_dep_sherpa libsherpa-onnx-c-api.so)
add_library(vokra::sherpa INTERFACE IMPORTED GLOBAL)
target_link_libraries(vokra::sherpa INTERFACE vokra_dep_sherpa vokra_dep_onnxruntime)

set(VOKRA_LLAMA_SERVER "${VOKRA_DEPS}/bin/llama-server" CACHE FILEPATH "llama-server program")
set(VOKRA_SILERO_ONNX "${VOKRA_DEPS}/models/silero_vad_v5.onnx" CACHE FILEPATH "Silero VAD model (test asset)")
# The set-up's resource folder: resources/models/silero-vad-v6.2-F32.gguf inside it.
set(VOKRA_SETUP_RESOURCES "${VOKRA_DEPS}" CACHE PATH "Resource folder written by tools/setup.sh (test asset)")
# Every program and library of the build searches these two absolute
# folders and no others: the search path CMake computes itself can end in an
# empty entry, which is the folder a program is started from. The install
# layout (tools/install/install_layout.cmake) sets its own.
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "${VOKRA_DEPS}/lib;${PROJECT_BINARY_DIR}/engine")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(CLI11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(LibArchive REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
find_library(CLD2_LIB cld2 REQUIRED)
find_path(CLD2_INCLUDE cld2/public/compact_lang_det.h REQUIRED)
add_library(vokra::cld2 INTERFACE IMPORTED GLOBAL)
target_link_libraries(vokra::cld2 INTERFACE ${CLD2_LIB})
target_include_directories(vokra::cld2 INTERFACE ${CLD2_INCLUDE})
find_path(HTTPLIB_INCLUDE httplib.h REQUIRED)
# Debian builds httplib as a library; its pkg-config flags carry the TLS and
# compression switches the header must be compiled with.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_path(ASIO_INCLUDE asio.hpp REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
# GLib and GIO without GTK: the main loop, D-Bus and file operations.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The family fontconfig draws for the desktop's interface font, named to the pages.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# The tray (a StatusNotifierItem): its menu over D-Bus from a GtkMenu.
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-gtk3-0.4)
find_package(benchmark QUIET)
# X11 input and the clipboard: XInput 2 raw events, XTest, XFixes, and XCB
# for checked grabs.
pkg_check_modules(X11INPUT REQUIRED IMPORTED_TARGET x11 xi xtst xfixes x11-xcb xcb xres)
# Wayland input and the clipboard: the client library, the keymaps, and the
# scanner that writes the protocols' client code.
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
# Panels on a Wayland layer of their own (the recording pill).
pkg_check_modules(GTK_LAYER_SHELL REQUIRED IMPORTED_TARGET gtk-layer-shell-0)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
