# GPIO functions over the simulated lines, and their event-bus side.
am_add_test(hw_gpio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GpioTest.cpp LIBS am_hw THREADED)
am_add_test(hw_sim_hardware_bus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SimHardwareBusTest.cpp
  LIBS am_hw am_eventbus THREADED)
