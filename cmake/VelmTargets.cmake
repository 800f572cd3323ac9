# One static library per source folder; every .cpp in the folder belongs to it
# (a folder with no sources yet gets an empty unit so that it can be linked).
function(velm_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT _srcs)
    set(_empty ${CMAKE_BINARY_DIR}/empty/${name}.cpp)
    # written only when missing or different, so that a configure leaves it (and
    # everything linking it) up to date
    file(CONFIGURE OUTPUT ${_empty} CONTENT "// no sources yet\n")
    set(_srcs ${_empty})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# One GoogleTest executable per test folder, each test case its own CTest test.
# LONG_FILTER names (as a GoogleTest filter) the cases whose time-out is
# LONG_TIMEOUT seconds instead of the common 300; the rest of the arguments are
# the libraries linked.
function(velm_test_folder name dir label)
  cmake_parse_arguments(_opt "" "LONG_FILTER;LONG_TIMEOUT" "" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE velm_test_main velm_test_support GTest::gtest GTest::gmock
    ${_opt_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY VELM_GTEST_PROGRAMS $<TARGET_FILE:${name}>)
  if(_opt_LONG_FILTER)
    gtest_discover_tests(${name}
      TEST_FILTER "-${_opt_LONG_FILTER}"
      PROPERTIES LABELS ${label} TIMEOUT 300
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name}
      TEST_FILTER "${_opt_LONG_FILTER}"
      PROPERTIES LABELS ${label} TIMEOUT ${_opt_LONG_TIMEOUT}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${label} TIMEOUT 300
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
