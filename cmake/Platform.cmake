# AM_TARGET_PLATFORM_LIBS: build the daemon for the board against the
# platform's own libraries instead of our simulated platform. The seam
# targets then compile none of platform/: each one links the board's
# library, and our seam headers stay the declarations the daemon is
# compiled against.
#
#   am_eventbus  libKavenor.so    event-bus client and message classes
#   am_machine   libTrellan.so    power-source machine API
#   am_hw        libdigiapix.so   SPI and GPIO lines, GetCrc16Buffer
#
# find_library looks for them, so in a cross build in the board's sysroot
# given as -DCMAKE_FIND_ROOT_PATH=DIR (see cmake/toolchains); one library
# can also be named as -DAM_PLATFORM_LIB_<name>=FILE. Only the daemon and
# what it links are built: the tests, tools and simulators need the
# simulated platform.
option(AM_TARGET_PLATFORM_LIBS "Link the board's platform libraries instead of the simulated platform" OFF)

function(am_platform_library target name)
  find_library(AM_PLATFORM_LIB_${name} NAMES ${name} DOC "The board's lib${name}.so")
  if(NOT AM_PLATFORM_LIB_${name})
    message(FATAL_ERROR
      "AM_TARGET_PLATFORM_LIBS: the platform library lib${name}.so was not found "
      "(CMAKE_FIND_ROOT_PATH: ${CMAKE_FIND_ROOT_PATH}). Give the board's sysroot with "
      "-DCMAKE_FIND_ROOT_PATH=DIR or the file with -DAM_PLATFORM_LIB_${name}=FILE.")
  endif()
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${AM_PLATFORM_LIB_${name}})
endfunction()

if(AM_TARGET_PLATFORM_LIBS)
  am_platform_library(am_eventbus Kavenor)
  am_platform_library(am_machine Trellan)
  am_platform_library(am_hw digiapix)
endif()
