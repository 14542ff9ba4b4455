# 64-bit ARM (Debian arm64): g++-aarch64-linux-gnu, the arm64 -dev packages
# and qemu-aarch64. Used by scripts/cross arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(AM_CROSS_TRIPLET aarch64-linux-gnu)
set(AM_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianMultiarch.cmake)
