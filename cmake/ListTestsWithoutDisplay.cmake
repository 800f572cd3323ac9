# Lists the tests of each GoogleTest program with no display in the environment,
# as ctest does when it starts in a terminal without one.
#   cmake "-DPROGRAMS=<program>|<program>..." -P ListTestsWithoutDisplay.cmake
string(REPLACE "|" ";" _programs "${PROGRAMS}")
set(_failed "")
foreach(_program ${_programs})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY ${_program} --gtest_list_tests
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err TIMEOUT 60)
  if(NOT _result EQUAL 0 OR NOT _out MATCHES "\\.\n")
    list(APPEND _failed ${_program})
    message("${_program} --gtest_list_tests: ${_result}\n${_err}")
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "cannot list tests without a display: ${_failed}")
endif()
