# The binary interface of the library against the committed baseline.
#   -DMODE=check|update -DLIB= -DHEADERS= -DBASELINE= -DOUT= -DSOURCE_DIR=
# check: describes LIB with abidw and compares it with BASELINE (abidiff);
# any difference fails. update: writes the description to BASELINE.
# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.18)

# Locations and paths left out, so that the description depends only on the
# interface, not on where the tree was built.
set(abidw_options --no-show-locs --no-corpus-path --no-comp-dir-path --type-id-style hash
    --headers-dir ${HEADERS} --drop-private-types)

if(MODE STREQUAL "update")
  set(target ${BASELINE})
else()
  set(target ${OUT})
endif()
execute_process(COMMAND abidw ${abidw_options} --out-file ${target} ${LIB}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abidw failed (${rc}) on ${LIB}: ${err}")
endif()
if(MODE STREQUAL "update")
  # The translation units' paths do not take part in the comparison; the
  # committed file names them relative to the tree.
  file(READ ${BASELINE} text)
  string(REPLACE "path='${SOURCE_DIR}/" "path='" text "${text}")
  file(WRITE ${BASELINE} "${text}")
  message(STATUS "baseline written: ${BASELINE}")
  return()
endif()

execute_process(COMMAND abidiff ${BASELINE} ${OUT} RESULT_VARIABLE rc OUTPUT_VARIABLE report
                ERROR_VARIABLE report)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the binary interface differs from ${BASELINE} (abidiff ${rc}):\n${report}\n"
                      "If the change is meant, see tests/abi/README.md.")
endif()
message(STATUS "binary interface as in ${BASELINE}")
