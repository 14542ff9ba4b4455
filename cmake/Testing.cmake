include(GoogleTest)

# What the ThreadSanitizer run needs: the threaded tests and the programs
# the threaded integration tests start (am_threaded_needs).
add_custom_target(am_threaded)
function(am_threaded_needs)
  add_dependencies(am_threaded ${ARGN})
endfunction()

# am_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [THREADED])
# A GoogleTest executable registered with CTest. THREADED marks tests that
# exercise several threads; the ThreadSanitizer build runs only those.
function(am_add_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # A single label: gtest_discover_tests cannot pass a list. -L is a regex,
  # so "unit-threaded" is selected by both -L unit and -L threaded.
  set(labels unit)
  if(T_THREADED)
    set(labels unit-threaded)
    am_threaded_needs(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${labels}" TIMEOUT 120)
endfunction()

# am_add_pytest(NAME FILE [THREADED]): a pytest file run against the built
# programs; the build folder is passed in AM_BUILD_DIR.
function(am_add_pytest name file)
  # They drive the programs with the build machine's tools (python, mbpoll,
  # node, tshark): not in a cross build.
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(T "THREADED" "" "" ${ARGN})
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/${file})
  set(labels integration)
  if(T_THREADED)
    set(labels integration-threaded)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600
    ENVIRONMENT "AM_BUILD_DIR=${CMAKE_BINARY_DIR};AM_SANITIZE=${AM_SANITIZE}")
endfunction()

# am_add_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir): a libFuzzer target
# (AM_FUZZ builds only). Each is registered as a test that replays its
# committed corpus, then fuzzes for AM_FUZZ_SECONDS.
set(AM_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in the test command")
if(AM_FUZZ)
  add_custom_target(am_fuzzers)
endif()
function(am_add_fuzzer name)
  if(NOT AM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(am_fuzzers ${name})
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-one $<TARGET_FILE:${name}> ${T_CORPUS} ${AM_FUZZ_SECONDS})
  # The fuzzing time plus room for the corpus replay.
  math(EXPR limit "${AM_FUZZ_SECONDS} + 300")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()

# Includes every .cmake file of the current folder: each describes one
# group of tests, so several people can add groups without touching a
# shared list.
macro(am_include_test_groups)
  file(GLOB am_groups CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(am_group ${am_groups})
    include(${am_group})
  endforeach()
endmacro()
