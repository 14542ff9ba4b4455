# Automation shim: feedback mapping, device-information file, and the shim on
# the simulated power source over an in-process broker.
am_add_test(automation_shim_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeedbackMappingTest.cpp ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoTest.cpp
  LIBS am_automation)
am_add_test(automation_shim_threaded_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShimTest.cpp
  LIBS am_automation
  THREADED)
am_add_pytest(integration_power_source tests/integration/test_power_source.py THREADED)
