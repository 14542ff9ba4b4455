am_add_test(automation_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AutomationConfigTest.cpp
  LIBS am_automation)
