# Carrier serial link thread: indicator byte and sources, link status over a
# memory-backed port with a fake clock, hal_status through an in-process broker.
am_add_test(boardlink_serial_link_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CarrierSerialLinkTest.cpp
  LIBS am_boardlink am_containers am_eventbus am_util THREADED)
