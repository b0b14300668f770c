# Run by `cmake --install`: gives the install folder's programs the libraries
# beside them. Copies the non-system libraries of bin/vokra and
# bin/llama-server into lib/ and points both programs (and the copied
# libraries) at lib/.
set(_root "${CMAKE_INSTALL_PREFIX}")
set(_dirs ${VOKRA_LIBRARY_DIRS})
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${_root}/bin/vokra" "${_root}/bin/llama-server"
  RESOLVED_DEPENDENCIES_VAR _resolved
  UNRESOLVED_DEPENDENCIES_VAR _unresolved
  DIRECTORIES ${_dirs}
  POST_EXCLUDE_REGEXES "^/lib" "^/usr/lib" "^/lib64")
file(MAKE_DIRECTORY "${_root}/lib")
foreach(_lib IN LISTS _resolved)
  get_filename_component(_name "${_lib}" NAME)
  file(COPY_FILE "${_lib}" "${_root}/lib/${_name}" ONLY_IF_DIFFERENT)
  list(APPEND _patch "${_root}/lib/${_name}")
endforeach()
find_program(_patchelf patchelf)
foreach(_f "${_root}/bin/vokra" "${_root}/bin/llama-server" ${_patch})
  if(_patchelf)
    execute_process(COMMAND ${_patchelf} --set-rpath "$ORIGIN/../lib:$ORIGIN" "${_f}")
  endif()
endforeach()
