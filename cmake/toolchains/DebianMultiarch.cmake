# The part the two cross toolchain files share: Debian's cross compiler for
# AM_CROSS_TRIPLET, the libraries of Debian's multiarch -dev packages for
# that architecture (apt-get install libspdlog-dev:ARCH ...), and qemu user
# mode to run the target's programs (the tests) on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${AM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AM_CROSS_TRIPLET}-g++)

# Libraries, headers and CMake package files are looked up only under these
# roots: the cross C library and libstdc++ (/usr/TRIPLET) and the multiarch
# library folder (/usr/lib/TRIPLET). The build machine's own libraries, in
# /usr/lib/HOST-TRIPLET, are never searched. A board sysroot given with
# -DCMAKE_FIND_ROOT_PATH=DIR is searched first. Programs (pkg-config, gzip)
# are the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${AM_CROSS_TRIPLET} /usr/lib/${AM_CROSS_TRIPLET})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)  # CMake reads this file more than once
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's multiarch package files sit in /usr/lib/TRIPLET/cmake/NAME/
# (spdlog, fmt, GTest). Under the roots above the default prefix /usr is
# moved to /usr/TRIPLET/usr, so find_package would miss them: this prefix
# reaches them as PREFIX/NAME/. Their imported targets point at
# /usr/lib/TRIPLET and /usr/include, where the cross compiler looks too.
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${AM_CROSS_TRIPLET}/cmake)
list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)

# pkg-config (cJSON) reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${AM_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# ctest and gtest_discover_tests run the test programs under qemu, with the
# dynamic loader of the cross C library (-L). That loader must load its own
# libc.so.6 from /usr/TRIPLET/lib: on the multiarch path it would find the
# one of libc6:ARCH, a different build whose loader-private structures do
# not match, and the first thread a program starts hangs or crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${AM_CROSS_QEMU} -L /usr/${AM_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${AM_CROSS_TRIPLET}/lib)
