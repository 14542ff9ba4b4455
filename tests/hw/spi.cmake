# GetCrc16Buffer against catalogue vectors.
am_add_test(hw_spi_crc16_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpiCrc16Test.cpp LIBS am_hw)
# SPI functions over the simulated coprocessor.
am_add_test(hw_spi_coprocessor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpiCoprocessorTest.cpp LIBS am_hw)
# The coprocessor's faults and state on sim_hardware_control / sim_hardware_state.
am_add_test(hw_spi_hardware_bus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpiHardwareBusTest.cpp
  LIBS am_hw am_eventbus THREADED)
# The simulated power source's arc, measured by the simulated coprocessor.
am_add_test(hw_coprocessor_arc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoprocessorArcTest.cpp LIBS am_hw am_machine)
