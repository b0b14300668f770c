# vokra_library(<name> <dir>): a static library of every .cpp under <dir>/src,
# public headers under <dir>/include.
function(vokra_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# vokra_test(<name> <dir> LIBS ... [LONG <pattern>...]): one GoogleTest
# program of every .cpp (and .c) under <dir> (fixtures included), each test
# registered with ctest. Tests matching a LONG pattern (GoogleTest filter
# syntax, e.g. "Suite.Name") carry the ctest label `long`, so that
# `ctest -LE long` leaves them out.
function(vokra_test name dir)
  cmake_parse_arguments(T "" "" "LIBS;EXCLUDE;LONG" ${ARGN})
  if(NOT VOKRA_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  foreach(ex IN LISTS T_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VOKRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VOKRA_SILERO_ONNX="${VOKRA_SILERO_ONNX}"
    VOKRA_SETUP_RESOURCES="${VOKRA_SETUP_RESOURCES}"
    VOKRA_LLAMA_SERVER="${VOKRA_LLAMA_SERVER}")
  if(T_LONG)
    list(JOIN T_LONG ":" _long)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${_long}"
      PROPERTIES TIMEOUT 300 ENVIRONMENT "VOKRA_TEST=1")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${_long}"
      TEST_LIST ${name}_LONG_TESTS PROPERTIES TIMEOUT 300 ENVIRONMENT "VOKRA_TEST=1" LABELS long)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "VOKRA_TEST=1")
  endif()
endfunction()

# vokra_fuzz_targets(<dir> LIBS ...): one libFuzzer program per <dir>/*.cpp,
# named after the file. Only in the fuzz build.
function(vokra_fuzz_targets dir)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT VOKRA_FUZZ)
    return()
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(src IN LISTS _srcs)
    get_filename_component(_name "${src}" NAME_WE)
    add_executable(${_name} ${src})
    target_link_libraries(${_name} PRIVATE ${F_LIBS})
    target_compile_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  endforeach()
endfunction()

# vokra_embed_text(<target> <file> <namespace> <function>): compiles the bytes
# of <file> into <target>, returned by `std::string_view <namespace>::<function>()`.
function(vokra_embed_text target file ns fn)
  get_filename_component(_name "${file}" NAME)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${fn}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${_out} -DNAME=${_name} -DNAMESPACE=${ns} -DSYMBOL=${fn}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${_name}")
  target_sources(${target} PRIVATE ${_out})
endfunction()
