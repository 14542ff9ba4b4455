# Carrier link: serial port, packet framing, protocol master, carrier-sim.
am_add_test(boardlink_framing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FramingTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierListTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_comm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierCommTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_threaded_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierThreadedTest.cpp
  LIBS am_boardlink THREADED)
am_add_test(boardlink_serial_port_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialPortTest.cpp LIBS am_boardlink)
am_add_test(boardlink_carrier_sim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierSimTest.cpp
  LIBS am_boardlink THREADED)
target_compile_definitions(boardlink_carrier_sim_test PRIVATE AM_CARRIER_SIM="$<TARGET_FILE:carrier-sim>")
add_dependencies(boardlink_carrier_sim_test carrier-sim)
am_add_pytest(boardlink_carrier_sim_pytest tests/boardlink/test_carrier_sim.py)
