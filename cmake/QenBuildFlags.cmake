# Warnings and sanitizer flags of the project's own targets, kept on one
# interface target so that nothing leaks into the installed package or into
# a consumer built against it. Every target of the tree links qen_build_flags.
# SPDX-License-Identifier: MIT

add_library(qen_build_flags INTERFACE)
target_compile_options(qen_build_flags INTERFACE -Wall -Wextra)

# CI builds fail on any warning; a developer's build only shows them.
option(QEN_WERROR "Treat warnings as errors" OFF)
if(QEN_WERROR)
  target_compile_options(qen_build_flags INTERFACE -Werror)
endif()

# SANITIZE=address (with undefined) or thread; set by ./run from $SAN.
set(SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(SANITIZE STREQUAL "address")
  target_compile_options(qen_build_flags INTERFACE -fsanitize=address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qen_build_flags INTERFACE -fsanitize=address,undefined)
  # GCC's uninitialised-use analysis misreads its own instrumentation (in
  # libstdc++'s std::regex, for one); the plain build keeps the warning.
  target_compile_options(qen_build_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
elseif(SANITIZE STREQUAL "thread")
  target_compile_options(qen_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qen_build_flags INTERFACE -fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, address or thread, not '${SANITIZE}'")
endif()

# libFuzzer targets need clang; ./run fuzz configures a build of its own.
option(QEN_FUZZ "Build the fuzz targets (clang only)" OFF)
if(QEN_FUZZ)
  # Every object carries the fuzzer's coverage and the sanitizers; the
  # targets themselves link libFuzzer (fuzz/CMakeLists.txt).
  target_compile_options(
    qen_build_flags
    INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
              -fno-sanitize-recover=undefined
              -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage-ignore.txt)
  target_link_options(qen_build_flags INTERFACE -fsanitize=address,undefined)
endif()
