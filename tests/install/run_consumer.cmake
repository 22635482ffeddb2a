# cmake -P: install BUILD_DIR into WORK/prefix, then build SOURCE's two
# programs against it both ways and run them.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/velmor/ldv.h include/velmor/ldv.hpp include/velmor/ldvtrace.h include/velmor/ldvkinds.h
          include/velmor/diagnose.h include/vplat/win32.h
          include/vplat/hooks.h include/vplat/settings.h bin/ldvtool
          share/man/man1/ldvtool.1.gz share/man/man7/velmor.7.gz)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# Nothing goes outside the prefix (the daemon's configuration included).
file(STRINGS ${BUILD_DIR}/install_manifest.txt installed)
foreach(f ${installed})
  string(FIND "${f}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "installed outside the prefix ${prefix}: ${f}")
  endif()
endforeach()
if(EXISTS ${BUILD_DIR}/bin/ldvd)
  foreach(f sbin/ldvd etc/velmor/ldvd.conf share/man/man8/ldvd.8.gz share/man/man7/velmor-net.7.gz)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endif()
# The platform's test hooks are for the project's own tests only.
file(GLOB_RECURSE shipped_test_hooks ${prefix}/*/testing.h ${prefix}/*/testport.h)
if(shipped_test_hooks)
  message(FATAL_ERROR "test hooks installed: ${shipped_test_hooks}")
endif()
file(GLOB_RECURSE pcs ${prefix}/*/velmor.pc)
file(GLOB_RECURSE sonames ${prefix}/*/libvelmor.so.7)
file(GLOB_RECURSE diagnose_sonames ${prefix}/*/libvelmor_diagnose.so.7)
file(GLOB_RECURSE configs ${prefix}/*/velmorConfigVersion.cmake)
if(NOT pcs OR NOT sonames OR NOT diagnose_sonames OR NOT configs)
  message(FATAL_ERROR "missing: velmor.pc, libvelmor.so.7, libvelmor_diagnose.so.7 or velmorConfigVersion.cmake under ${prefix}")
endif()
list(GET pcs 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

# The installed tool runs from the prefix alone.
run(${prefix}/bin/ldvtool --help)

# 1. pkg-config
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --cflags velmor)
string(STRIP "${last_output}" cflags)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
run(pkg-config --libs velmor)
string(STRIP "${last_output}" libs)
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
file(MAKE_DIRECTORY ${WORK}/pc)
run(${CC} -std=c11 ${flags} ${cflags} ${SOURCE}/consumer.c -o ${WORK}/pc/consumer_c ${libs} -Wl,-rpath,${libdir})
run(${CXX} -std=c++20 ${flags} ${cflags} ${SOURCE}/consumer.cpp -o ${WORK}/pc/consumer_cpp ${libs} -Wl,-rpath,${libdir})
run(${WORK}/pc/consumer_c)
run(${WORK}/pc/consumer_cpp)

# 2. find_package
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cm -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/cm)
run(${WORK}/cm/consumer_c)
run(${WORK}/cm/consumer_cpp)
message(STATUS "consumer programs built and ran both ways")
