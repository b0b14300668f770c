# vokra_library(<name> <dir>): a static library of every .cpp under <dir>/src,
# public headers under <dir>/include.
function(vokra_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# vokra_test(<name> <dir> [O1] LIBS ... [PATHS <NAME> <value>...] [LONG <pattern>...]
#            [FRESH <suite>...] [ELSEWHERE <suite>...]):
# one GoogleTest program of every .cpp (and .c) under <dir> (fixtures
# included), each test suite registered with ctest as one test that runs the
# suite's tests in one process (see vokra_test_suites). A FRESH suite's tests
# are registered one by one, each in a process of its own; an ELSEWHERE suite
# is registered by hand. PCH names headers most of the program's sources
# include, precompiled (see vokra_precompile) after the standard library's
# and GoogleTest's. O1 compiles the program's own sources at -O1 outside
# debug builds (for test code that sets up and checks, not code whose speed a
# test relies on; the libraries it links keep the build's flags). PATHS adds
# to the paths the tests read (see vokra_test_paths). Tests matching a LONG
# pattern (GoogleTest filter syntax, e.g. "Suite.Name") are ctest tests of
# their own (a suite all long, one) and carry the ctest label `long`, so that
# `ctest -LE long` leaves them out, and a high COST, so that a first run
# (no timings of an earlier one yet) starts them first. SECONDS names ctest
# tests (a suite's or a long test's name) with their seconds on a two-CPU
# run ("Road=280"): those cost more than the other long tests by as much, so
# that a first run starts the longest first, whatever they wait on.
function(vokra_test name dir)
  cmake_parse_arguments(T "O1" "" "LIBS;EXCLUDE;LONG;PATHS;FRESH;ELSEWHERE;PCH;SECONDS" ${ARGN})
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
  # The skips' recorder (cmake/test_skips.cpp, read by tools/test_skips.py).
  add_executable(${name} ${_srcs} ${PROJECT_SOURCE_DIR}/cmake/test_skips.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_O1)
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
  # test_paths.h first: the precompiled header has to come before any other.
  vokra_precompile(${name} test_paths.h ${VOKRA_PCH_STD} gtest/gtest.h ${T_PCH})
  vokra_test_paths(${name}
    VOKRA_SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    VOKRA_SILERO_ONNX "${VOKRA_SILERO_ONNX}"
    VOKRA_SETUP_RESOURCES "${VOKRA_SETUP_RESOURCES}"
    VOKRA_LLAMA_SERVER "${VOKRA_LLAMA_SERVER}"
    ${T_PATHS})
  list(JOIN T_LONG ":" _long)
  vokra_test_suites(${name} LONG "${_long}" FRESH ${T_FRESH} ELSEWHERE ${T_ELSEWHERE} SECONDS ${T_SECONDS})
endfunction()

# vokra_test_suites(<target> LONG <filter> FRESH <suite>... ELSEWHERE <suite>...
#                   SECONDS <test>=<seconds>...):
# before each ctest run, while the program is newer than its list, the
# program's tests are listed and written as one ctest test per suite
# (cmake/vokra_test_suites.cmake). A test whose process fails names its
# failed tests in its output.
function(vokra_test_suites target)
  cmake_parse_arguments(S "" "LONG" "FRESH;ELSEWHERE;SECONDS" ${ARGN})
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(_script "${PROJECT_SOURCE_DIR}/cmake/vokra_test_suites.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT "\
if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${_ctest_file}]==] OR
     NOT [==[${_ctest_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR
     NOT [==[${_ctest_file}]==] IS_NEWER_THAN [==[${_script}]==] OR
     NOT [==[${_ctest_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    set(EXE [==[$<TARGET_FILE:${target}>]==])
    set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(CTEST_FILE [==[${_ctest_file}]==])
    set(LONG [==[${S_LONG}]==])
    set(FRESH [==[${S_FRESH}]==])
    set(ELSEWHERE [==[${S_ELSEWHERE}]==])
    set(SECONDS [==[${S_SECONDS}]==])
    set(ENVIRONMENT [==[VOKRA_TEST=1;${VOKRA_TEST_SKIPS_ENV}]==])
    set(TIMEOUT 300)
    include([==[${_script}]==])
  endif()
  include([==[${_ctest_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

# vokra_test_paths(<target> <NAME> <value> ...): the build's paths that a
# test program reads (the checkout, programs, set-up files), each NAME an
# expression of type `const char*` (cmake/test_paths.h). The values live in
# one generated source per program, not in every compile line, so the test
# sources compile to the same objects in every checkout and the compiler
# cache serves them all. Values may hold generator expressions.
function(vokra_test_paths target)
  set(_body "// Generated by vokra_test_paths.\n#include \"test_paths.h\"\nnamespace vokra::test_paths {\n")
  set(_args ${ARGN})
  while(_args)
    list(POP_FRONT _args _name _value)
    string(TOLOWER "${_name}" _var)
    string(APPEND _body "const char* const ${_var} = R\"vokra(${_value})vokra\";\n")
  endwhile()
  string(APPEND _body "}\n")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${_out} CONTENT "${_body}")
  target_sources(${target} PRIVATE ${_out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/include)
  # A precompiled header of the target holds test_paths.h itself.
  get_target_property(_pch ${target} PRECOMPILE_HEADERS)
  if(NOT _pch)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-include test_paths.h>)
  endif()
endfunction()

# vokra_precompile(<target> <header>...): with VOKRA_PCH, the headers (named
# as in #include <...>, found through the target's include path) are compiled
# once into a precompiled header that each C++ source of the target reads
# first. Only headers most of the target's sources include are worth it: the
# others pay for loading it. The generated header names no path of the
# checkout, so the compiler cache serves every clone. A build without
# VOKRA_PCH still finds a missing #include.
function(vokra_precompile target)
  if(NOT VOKRA_PCH)
    return()
  endif()
  set(_headers)
  foreach(_h IN LISTS ARGN)
    list(APPEND _headers "$<$<COMPILE_LANGUAGE:CXX>:<${_h}$<ANGLE-R>>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${_headers})
  # Read through a precompiled header, the standard library's code inlined
  # into a source loses the system-header status that keeps GCC 12's false
  # reports of out-of-bounds copies in std::string quiet (the objects are the
  # same); a build without VOKRA_PCH keeps these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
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
    vokra_fuzz_program(${_name})
  endforeach()
endfunction()

# vokra_fuzz_program(<target>): tools/fuzz.sh builds the fuzz programs
# (target "fuzz_programs") and what they link, nothing else of the tree.
function(vokra_fuzz_program target)
  if(NOT TARGET fuzz_programs)
    add_custom_target(fuzz_programs)
  endif()
  add_dependencies(fuzz_programs ${target})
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
