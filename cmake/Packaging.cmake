# What `cmake --install` puts on the board, and the Debian packages made
# from it (`cpack`). Two components: "daemon" (the daemon, its service unit,
# configuration, network restart script and EDS) and "tools" (the event-bus
# tool, the carrier simulator and the live view with its unit, which a
# target image can leave out).
# docs/install.md lists the tree; tests/install checks it.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# The daemon's built-in absolute paths (/Kavenor/...) lie under this root on
# the board; it means what AUTOMATION_ROOT means at run time.
set(AM_SYSTEM_ROOT "/" CACHE PATH "Root of the daemon's built-in absolute paths in the installed image")
# The platform's event-bus service, started before the daemon.
set(AM_EVENT_BUS_UNIT "kavenor-bus.service" CACHE STRING "systemd unit of the platform's event bus")

string(REGEX REPLACE "/+$" "" am_root "${AM_SYSTEM_ROOT}")
set(AM_DAEMON_PATH ${CMAKE_INSTALL_FULL_BINDIR}/AutomationModule)
set(am_unit ${CMAKE_CURRENT_BINARY_DIR}/automation-module.service)
configure_file(${CMAKE_SOURCE_DIR}/packaging/automation-module.service.in ${am_unit} @ONLY)

install(TARGETS AutomationModule RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
install(FILES ${am_unit} DESTINATION lib/systemd/system COMPONENT daemon)
install(FILES $<TARGET_PROPERTY:am_eip_device,AM_EDS_FILE>
  DESTINATION ${CMAKE_INSTALL_DATADIR}/automation-module COMPONENT daemon)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/automationConfig.json
  DESTINATION ${am_root}/Kavenor COMPONENT daemon)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/restart_TL_networks.sh
  DESTINATION ${am_root}/Kavenor/Scripts COMPONENT daemon)
# The tools need the simulated platform: a build against the board's
# platform libraries (AM_TARGET_PLATFORM_LIBS) has the daemon only.
set(am_components daemon)
if(TARGET kavenor-bus)
  install(TARGETS kavenor-bus carrier-sim automation-view RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The live view's unit, disabled by its preset (off until enabled).
  set(AM_VIEW_PATH ${CMAKE_INSTALL_FULL_BINDIR}/automation-view)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/automation-view.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/automation-view.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/automation-view.service DESTINATION lib/systemd/system COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/90-automation-view.preset
    DESTINATION lib/systemd/system-preset COMPONENT tools)
  list(APPEND am_components tools)
endif()

# Debian packages, one per component, for the architecture being built.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(am_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(am_deb_arch armhf)
  else()
    message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE am_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# The configuration is the operator's: an upgrade keeps a changed one.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "${am_root}/Kavenor/automationConfig.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME automation-module)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "AutomationModule developers <automation-module@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Robot interface daemon for an arc-welding power source")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${am_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The board gets the programs without their debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${am_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME automation-module)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME automation-module-tools)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
  "Lets a robot controller drive the power source over Modbus TCP or EtherNet/IP; systemd unit automation-module.service.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "kavenor-bus (event-bus command-line tool and broker), carrier-sim (carrier-board simulator, for tests off the board) and automation-view (the live web page; unit automation-view.service, off by default).")
include(CPack)
