# 32-bit ARM, hard float (Debian armhf): g++-arm-linux-gnueabihf, the armhf
# -dev packages and qemu-arm. Used by scripts/cross armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(AM_CROSS_TRIPLET arm-linux-gnueabihf)
set(AM_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/DebianMultiarch.cmake)
