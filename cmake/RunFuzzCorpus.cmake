# Runs a fuzz target once over every stored input of its corpus folder (given as
# files, so that a libFuzzer build runs each once instead of fuzzing) with TMPDIR
# pointing at a fresh folder of its own. Fails when the target fails or leaves
# anything in that folder.
#   cmake -DTARGET=<program> -DCORPUS=<folder> -DTEMP=<folder> -P RunFuzzCorpus.cmake
file(REMOVE_RECURSE ${TEMP})
file(MAKE_DIRECTORY ${TEMP})
file(GLOB_RECURSE _inputs LIST_DIRECTORIES false ${CORPUS}/*)
list(SORT _inputs)
if(NOT _inputs)
  message(FATAL_ERROR "no stored inputs in ${CORPUS}")
endif()
list(LENGTH _inputs _count)
message(STATUS "${_count} stored inputs")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=VELM_REGISTRY_DIR TMPDIR=${TEMP} ${TARGET} ${_inputs}
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed (${_result})")
endif()
file(GLOB _left ${TEMP}/*)
if(_left)
  message(FATAL_ERROR "${TARGET} left behind: ${_left}")
endif()
file(REMOVE_RECURSE ${TEMP})
