# The live view: the diagnostics rate rule, the event log's folding and
# queue, the weld recorder, all on fake clocks; posting from several threads.
am_add_test(automation_liveview_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiagnosticsRateTest.cpp ${CMAKE_CURRENT_LIST_DIR}/EventLogTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/WeldRecorderTest.cpp
  LIBS am_automation
  THREADED)
