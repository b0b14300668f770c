# Run at build time: what the program must export for the desktop module
# (platform/src/shell/desktop.h), read from the built module.
#   <OUT>.list  a dynamic list: the module's undefined symbols of the platform
#               layer, and the objects that must be one copy in the process
#               (unique symbols, the platform's weak objects: vtables,
#               type info, static members)
#   <OUT>.rsp   the compiler's options (an @file) that make the program link
#               each undefined one from the platform's archive even where
#               nothing of its own calls it
# -DNM=<nm> -DMODULE=<libvokra-desktop.so> -DOUT=<path without suffix>
execute_process(COMMAND ${NM} -D --format=posix "${MODULE}" OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" _lines "${_syms}")
set(_exported)
set(_needed)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^([^ ]+) ([A-Za-z])")
    continue()
  endif()
  set(_name "${CMAKE_MATCH_1}")
  set(_type "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "@.*$" "" _name "${_name}")
  # Mangled names of the platform layer (functions, members, vtables,
  # type info, thunks).
  set(_platform FALSE)
  if(_name MATCHES "^_Z.*8platform")
    set(_platform TRUE)
  endif()
  if(_type STREQUAL "U" AND _platform)
    list(APPEND _exported "${_name}")
    list(APPEND _needed "${_name}")
  elseif(_type STREQUAL "u" OR (_type STREQUAL "V" AND _platform))
    list(APPEND _exported "${_name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _exported)
list(REMOVE_DUPLICATES _needed)
list(JOIN _exported ";\n  " _list)
list(TRANSFORM _needed PREPEND "-Wl,--undefined=")
list(JOIN _needed "\n" _rsp)
set(_list_text "{\n  ${_list};\n};\n")
set(_rsp_text "${_rsp}\n")
# Rewritten only when changed: the program relinks only then.
foreach(_pair "list;_list_text" "rsp;_rsp_text")
  list(GET _pair 0 _suffix)
  list(GET _pair 1 _var)
  set(_old "")
  if(EXISTS "${OUT}.${_suffix}")
    file(READ "${OUT}.${_suffix}" _old)
  endif()
  if(NOT _old STREQUAL "${${_var}}")
    file(WRITE "${OUT}.${_suffix}" "${${_var}}")
  endif()
endforeach()
