# The gateway's systemd unit as systemd itself reads it: systemd-analyze
# verify, with ExecStart= pointed at the built program, must find nothing
# to say (it warns of a bad setting and goes on with exit status 0).
# cmake -DANALYZE=... -DUNIT=... -DPROGRAM=... -DWORK=... -P verify_unit.cmake
# SPDX-License-Identifier: MIT
file(READ "${UNIT}" text)
string(REPLACE "/usr/bin/qengate" "${PROGRAM}" text "${text}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# An instance's name: verify reads a template only through one.
file(WRITE "${WORK}/qengate@line1.service" "${text}")
execute_process(COMMAND "${ANALYZE}" verify "${WORK}/qengate@line1.service"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (status ${status}):\n${out}${err}")
endif()
