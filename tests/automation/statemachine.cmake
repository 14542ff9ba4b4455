# Automation state machine: start-up, memory cycle, weld flags and values,
# memory changes, program selection, sequence values and read-backs, cycle
# by cycle against a fake shim; one case beside robot and feedback threads.
am_add_test(automation_statemachine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AutomationStateMachineTest.cpp
  LIBS am_automation
  THREADED)
