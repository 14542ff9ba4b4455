# Machine interface, shim error codes and program library.
am_add_test(automation_core1_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShimErrorTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PSProgramsTest.cpp
  LIBS am_automation)
# Service-mode controller over an in-process broker, and the ready latch
# shared by two threads.
am_add_test(automation_core1_threaded_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceModeControllerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/MachineInterfaceTest.cpp
  LIBS am_automation
  THREADED)
