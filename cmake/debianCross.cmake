# Shared part of the cross toolchain files: Debian's cross compilers for
# QEN_TRIPLET, the target's libraries from Debian multiarch, and the tests run
# under QEN_QEMU (user-mode emulation).
# SPDX-License-Identifier: MIT

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QEN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QEN_TRIPLET}-g++)

# The cross toolchain's own files are under /usr/<triplet>; the multiarch
# packages (Qt, GoogleTest, ...) put theirs, CMake package files included,
# under /usr/lib/<triplet>, which only a root of / reaches.
set(CMAKE_FIND_ROOT_PATH /usr/${QEN_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QEN_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest, test discovery and the tests' own child programs run target
# binaries through this. "-L /" takes the target's loader and libc from
# multiarch: with the cross toolchain's copies instead, every program that
# starts a thread crashes.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${QEN_QEMU} -L /)
endif()
