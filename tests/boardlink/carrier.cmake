# Carrier link: serial port, packet framing, protocol master, carrier-sim.
am_add_test(boardlink_framing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FramingTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierListTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_comm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierCommTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_threaded_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierThreadedTest.cpp
  LIBS am_boardlink THREADED)
am_add_test(boardlink_serial_port_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialPortTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_sim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierSimTest.cpp
  LIBS am_boardlink THREADED)
# Under an emulator (cross build) the test cannot exec a target program
# itself: it execs a host script that runs carrier-sim under the emulator.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(carrier_sim ${CMAKE_CURRENT_BINARY_DIR}/carrier-sim-emulated)
  file(GENERATE OUTPUT ${carrier_sim}
    CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:carrier-sim> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
else()
  set(carrier_sim $<TARGET_FILE:carrier-sim>)
endif()
target_compile_definitions(boardlink_carrier_sim_test PRIVATE AM_CARRIER_SIM="${carrier_sim}")
add_dependencies(boardlink_carrier_sim_test carrier-sim)
am_add_pytest(boardlink_carrier_sim_pytest tests/boardlink/test_carrier_sim.py)
