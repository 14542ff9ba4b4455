# The adapter's device layer: settings file, identity, EDS, and the device
# on real loopback sockets with free ports.
am_add_test(test_eip_device
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DeviceSettingsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceNetworkTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceRecoveryTest.cpp
  LIBS am_eip_device)
# The plain EDS the build keeps beside the compressed one.
target_compile_definitions(test_eip_device PRIVATE
  AM_EIP_EDS_TEXT="${CMAKE_BINARY_DIR}/eip/device/AutomationModule.eds")
