# Automation monitor: flags, faults, restarts and carrier time-out tick by
# tick; status and heartbeat through an in-process broker.
am_add_test(automation_monitor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AutomationMonitorTest.cpp
  LIBS am_automation
  THREADED)
