# Included by ctest before the tests of a GoogleTest program: lists the
# program's tests and writes one ctest test per test suite into CTEST_FILE,
# so that a suite's tests share one process (its fixtures' SetUpTestSuite,
# the program's start) instead of paying a process each.
#   EXE          the test program
#   WORKDIR      its working folder
#   CTEST_FILE   the file of add_test calls to write
#   LONG         GoogleTest filter of the long tests ("" for none): each is a
#                ctest test of its own, or its whole suite one, labelled `long`
#   FRESH        ;-list of suites whose tests each need a process of their own
#   ELSEWHERE    ;-list of suites registered by hand (left out here)
#   SECONDS      ;-list of <ctest test>=<seconds on two CPUs>: such a test
#                costs 1000 and its seconds, above every other long test
#   ENVIRONMENT  ;-list of NAME=value for every test
#   TIMEOUT      seconds for one test; a suite's is this times its tests, at most 1800

cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)

function(_list_tests out filter)
  set(_args --gtest_list_tests)
  if(NOT filter STREQUAL "")
    list(APPEND _args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${EXE}" ${_args} WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
    OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${EXE} failed (${_rc}):\n${_out}\n${_err}")
  endif()
  string(REPLACE ";" "\\;" _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")
  set(_names "")
  set(_suite "")
  foreach(_line IN LISTS _lines)
    if(_line STREQUAL "" OR _line MATCHES "^Running main")
      continue()
    endif()
    # A parameterised name carries "  # GetParam() = ..." after it.
    string(REGEX REPLACE " +#.*$" "" _line "${_line}")
    if(_line MATCHES "^  (.+)$")
      list(APPEND _names "${_suite}${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^([^ ].*\\.)$")
      set(_suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${_names}" PARENT_SCOPE)
endfunction()

function(_vokra_write_suite_tests)
_list_tests(_all "")
set(_long "")
if(NOT LONG STREQUAL "")
  _list_tests(_long "${LONG}")
endif()

# Suites in the order of the listing, with their tests and long tests.
set(_suites "")
foreach(_t IN LISTS _all)
  string(REGEX MATCH "^[^.]+" _s "${_t}")
  if(_s IN_LIST ELSEWHERE)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${_s}" _k)
  if(NOT DEFINED _n_${_k})
    list(APPEND _suites "${_s}")
    set(_n_${_k} 0)
    set(_short_${_k} "")
    set(_longs_${_k} "")
  endif()
  math(EXPR _n_${_k} "${_n_${_k}} + 1")
  if(_t IN_LIST _long)
    list(APPEND _longs_${_k} "${_t}")
  else()
    list(APPEND _short_${_k} "${_t}")
  endif()
endforeach()

# Every test of the process skipped, none failed: the ctest test is skipped.
set(_all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
set(_body "# Generated from the test list of ${EXE}.\n")
macro(_add name filter count labels)
  math(EXPR _timeout "${TIMEOUT} * ${count}")
  if(_timeout GREATER 1800)
    set(_timeout 1800)
  endif()
  string(APPEND _body "add_test([=[${name}]=] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${_timeout}"
    " SKIP_REGULAR_EXPRESSION [==[${_all_skipped}]==] ENVIRONMENT [==[${ENVIRONMENT}]==]")
  # A first run (no timings of an earlier one) starts the long tests first,
  # the longest known first, then the suites of many tests.
  set(_cost ${count})
  if(NOT "${labels}" STREQUAL "")
    string(APPEND _body " LABELS ${labels}")
    set(_cost 1000)
  endif()
  foreach(_known IN LISTS SECONDS)
    if(_known MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL "${name}")
      math(EXPR _cost "1000 + ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  string(APPEND _body " COST ${_cost}")
  string(APPEND _body ")\n")
endmacro()

foreach(_s IN LISTS _suites)
  string(MAKE_C_IDENTIFIER "${_s}" _k)
  if(_s IN_LIST FRESH)
    foreach(_t IN LISTS _short_${_k})
      _add("${_t}" "${_t}" 1 "")
    endforeach()
    foreach(_t IN LISTS _longs_${_k})
      _add("${_t}" "${_t}" 1 long)
    endforeach()
    continue()
  endif()
  list(LENGTH _short_${_k} _ns)
  list(LENGTH _longs_${_k} _nl)
  if(_ns EQUAL 0)
    _add("${_s}" "${_s}.*" ${_nl} long)
    continue()
  endif()
  if(_nl EQUAL 0)
    _add("${_s}" "${_s}.*" ${_ns} "")
  else()
    list(JOIN _longs_${_k} ":" _neg)
    _add("${_s}" "${_s}.*-${_neg}" ${_ns} "")
    foreach(_t IN LISTS _longs_${_k})
      _add("${_t}" "${_t}" 1 long)
    endforeach()
  endif()
endforeach()
# A name of SECONDS that is no test here (renamed, gone) costs nothing: said.
foreach(_known IN LISTS SECONDS)
  string(REGEX REPLACE "=[0-9]+$" "" _n "${_known}")
  string(FIND "${_body}" "add_test([=[${_n}]=]" _at)
  if(_at EQUAL -1)
    message(WARNING "${EXE}: SECONDS names ${_n}, which is no test of the program")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${_body}")
endfunction()
_vokra_write_suite_tests()
cmake_policy(POP)
