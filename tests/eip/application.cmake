# The EtherNet/IP application: assemblies 100/101/112, p-codes, the cycle
# over a fake device layer, and the tick arithmetic.
am_add_test(test_eip_application
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EipApplicationTest.cpp
  LIBS am_eip am_containers am_util)
