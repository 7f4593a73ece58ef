# Cross build for Debian arm64 (64-bit ARM); ARCH=arm64 ./run test.
# SPDX-License-Identifier: MIT
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QEN_TRIPLET aarch64-linux-gnu)
set(QEN_QEMU qemu-aarch64)
# The Debian architecture of its packages.
set(QEN_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debianCross.cmake)
