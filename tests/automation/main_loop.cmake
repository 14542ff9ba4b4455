# The main loop's pass and wait: woken by the power source's records, held
# up in a test seam while the health monitor watches.
am_add_test(automation_main_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainLoopTest.cpp
  LIBS am_automation
  THREADED)
