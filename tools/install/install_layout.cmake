# Run by `cmake --install`: gives the install folder's programs the libraries
# beside them. Copies the non-system libraries of bin/vokra-app, its desktop
# module (lib/libvokra-desktop.so), bin/vokra-key-guard and bin/llama-server
# into lib/ and points the programs (and the libraries in lib/) at lib/. bin/vokra, the launcher,
# is linked statically.
# The folder installed to may hold a ';', CMake's list separator: no list
# here holds a path in it, only names relative to it.
set(_root "${CMAKE_INSTALL_PREFIX}")
set(_dirs ${VOKRA_LIBRARY_DIRS})
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${_root}/bin/vokra-app" "${_root}/bin/vokra-key-guard" "${_root}/bin/llama-server"
  MODULES "${_root}/lib/libvokra-desktop.so"
  RESOLVED_DEPENDENCIES_VAR _resolved
  UNRESOLVED_DEPENDENCIES_VAR _unresolved
  DIRECTORIES ${_dirs}
  POST_EXCLUDE_REGEXES "^/lib" "^/usr/lib" "^/lib64")
file(MAKE_DIRECTORY "${_root}/lib")
foreach(_lib IN LISTS _resolved)
  get_filename_component(_name "${_lib}" NAME)
  file(COPY_FILE "${_lib}" "${_root}/lib/${_name}" ONLY_IF_DIFFERENT)
endforeach()
# ggml's CPU back end, one module per instruction-set level: the engine loads
# the best one from lib/, llama-server from beside itself.
foreach(_dir IN LISTS _dirs)
  file(GLOB _variants "${_dir}/libggml-cpu-*.so")
  foreach(_lib IN LISTS _variants)
    get_filename_component(_name "${_lib}" NAME)
    file(COPY_FILE "${_lib}" "${_root}/lib/${_name}" ONLY_IF_DIFFERENT)
    file(CREATE_LINK "../lib/${_name}" "${_root}/bin/${_name}" SYMBOLIC)
  endforeach()
endforeach()
# Each program and library keeps the system folders of its RUNPATH and finds
# the rest in lib/.
find_program(_patchelf patchelf REQUIRED)
file(GLOB _libs RELATIVE "${_root}" "${_root}/lib/*")
foreach(_rel bin/vokra-app bin/vokra-key-guard bin/llama-server ${_libs})
  set(_f "${_root}/${_rel}")
  execute_process(COMMAND ${_patchelf} --print-rpath "${_f}" OUTPUT_VARIABLE _old OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE ":" ";" _old "${_old}")
  if(_rel MATCHES "^bin/")
    set(_new "$ORIGIN/../lib")
  else()
    set(_new "$ORIGIN")
  endif()
  foreach(_entry IN LISTS _old)
    if(_entry MATCHES "^/(usr/)?lib")
      string(APPEND _new ":${_entry}")
    endif()
  endforeach()
  execute_process(COMMAND ${_patchelf} --set-rpath "${_new}" "${_f}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "patchelf could not set the RUNPATH of ${_f}")
  endif()
endforeach()
