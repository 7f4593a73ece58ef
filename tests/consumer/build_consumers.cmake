# Installs the driver into a fresh prefix and builds the consumer hosts
# against it: with find_package (linked, and on the headers alone with
# dlopen; both installed too, which drops CMake's build run path), and with
# the flags pkg-config gives. The CMake project turns Qt's versionless
# targets off, as an integrator may.
#   -DBUILD= -DOUT= -DSOURCE= -DLIBDIR= -DPCDIR= -DPACKAGE= -DPKGCONFIG= -DCXX= -DGENERATOR=
#   [-DTOOLCHAIN=]
# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.18)
set(prefix ${OUT}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${OUT})
foreach(component runtime development)
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} --component ${component})
endforeach()

# find_package, from this prefix and no other.
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE}/host -B ${OUT}/cmake-host -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} ${toolchain}
    -DCMAKE_PREFIX_PATH=${prefix} -DQEN_PACKAGE=${PACKAGE} -DQT_NO_CREATE_VERSIONLESS_TARGETS=ON
    -DCMAKE_INSTALL_PREFIX=${OUT}/installed)
file(STRINGS ${OUT}/cmake-host/CMakeCache.txt found REGEX "^${PACKAGE}_DIR:")
if(NOT found MATCHES "=${prefix}/")
  message(FATAL_ERROR "find_package took ${PACKAGE} from elsewhere: ${found}")
endif()
run(${CMAKE_COMMAND} --build ${OUT}/cmake-host)
run(${CMAKE_COMMAND} --install ${OUT}/cmake-host)

# pkg-config, with nothing but its flags (and a run path to the prefix). The
# .pc file is in the common pkgconfig folder even where the library has a
# folder of its own (the Qt 6 build).
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${PCDIR})
execute_process(COMMAND ${pc_env} pkg-config --cflags --libs ${PKGCONFIG}
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc1 OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${pc_env} pkg-config --variable=libdir ${PKGCONFIG}
                OUTPUT_VARIABLE libdir RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know ${PKGCONFIG} in ${prefix}")
endif()
if(NOT libdir STREQUAL "${prefix}/${LIBDIR}")
  message(FATAL_ERROR "pkg-config's libdir is ${libdir}, not ${prefix}/${LIBDIR}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${OUT}/pkgconfig-host)
run(${CXX} -std=c++17 -O2 ${SOURCE}/host/host.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${OUT}/pkgconfig-host/consumer_host)
