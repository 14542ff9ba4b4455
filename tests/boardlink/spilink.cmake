# Coprocessor SPI link thread over the simulated coprocessor.
am_add_test(boardlink_coproc_spi_link_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoprocSpiLinkTest.cpp
  LIBS am_boardlink am_hw am_containers am_eventbus THREADED)
