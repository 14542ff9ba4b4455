# The adapter stack's protocol core: encapsulation, objects, connections, I/O.
am_add_test(test_eip_stack
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/EncapsulationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MessageRouterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConnectionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TruncationTest.cpp
  LIBS am_eip_stack)
