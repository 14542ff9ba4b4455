# Touch sense over the simulated GPIO lines.
am_add_test(boardlink_touchsense_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TouchSenseTest.cpp
  LIBS am_boardlink am_hw am_containers THREADED)
