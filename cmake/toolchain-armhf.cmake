# Cross build for Debian armhf (32-bit ARM, hard float); ARCH=armhf ./run test.
# SPDX-License-Identifier: MIT
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QEN_TRIPLET arm-linux-gnueabihf)
set(QEN_QEMU qemu-arm)
# GCC notes every std::map iterator passed by value that GCC 7.1 passed
# differently on 32-bit ARM; nothing here links code built by a GCC that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# The Debian architecture of its packages.
set(QEN_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debianCross.cmake)
