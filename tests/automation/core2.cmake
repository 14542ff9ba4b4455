# The power-source command server and its value conversions.
am_add_test(core2_pscommand_converters_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PSCommandConvertersTest.cpp
  LIBS am_automation)
am_add_test(core2_pscommand_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PSCommandServerTest.cpp
  LIBS am_automation
  THREADED)
