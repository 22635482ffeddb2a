# cmake -P: builds the Debian packages from SOURCE as the workflow preset
# "deb" does (in WORK/build), checks their names, dependencies, sonames and
# contents, runs lintian on them (errors fail; warnings are printed), unpacks
# them with dpkg -x into WORK/root (nothing is installed on the machine), and
# builds and runs the consumer programs of CONSUMER against the unpacked
# files, once through pkg-config and once through find_package(velmor), and
# the unpacked ldvtool and ldvd; `systemd-analyze verify` checks ldvd's unit
# against the unpacked tree.
#
# Without the Debian tools the test is skipped (it says "skipped:"), unless
# CI is set in the environment: there the tools are required.
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(RUN "" "DIR" "" ${ARGN})
  if(NOT RUN_DIR)
    set(RUN_DIR ${WORK})
  endif()
  execute_process(COMMAND ${RUN_UNPARSED_ARGUMENTS} WORKING_DIRECTORY ${RUN_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${RUN_UNPARSED_ARGUMENTS}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect what text regex)
  if(NOT "${text}" MATCHES "${regex}")
    message(FATAL_ERROR "${what}: expected to match '${regex}', is:\n${text}")
  endif()
endfunction()

set(missing "")
foreach(tool dpkg-deb dpkg-shlibdeps lintian file readelf)
  find_program(tool_${tool} ${tool})
  if(NOT tool_${tool})
    list(APPEND missing ${tool})
  endif()
endforeach()
if(missing)
  if(DEFINED ENV{CI})
    message(FATAL_ERROR "not installed: ${missing} (packages dpkg-dev, lintian, file, binutils)")
  endif()
  message("skipped: not installed: ${missing} (apt-get install dpkg-dev lintian file binutils)")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(build ${WORK}/build)
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${build} --preset deb -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${build} --parallel 2)
run(cpack -G DEB --config ${build}/CPackConfig.cmake DIR ${build})

file(READ ${build}/CMakeCache.txt cache)
string(REGEX MATCH "CMAKE_PROJECT_VERSION:[A-Z]*=([0-9.]+)" _ "${cache}")
set(version ${CMAKE_MATCH_1})
string(REGEX MATCH "^[0-9]+" major "${version}")

set(packages libvelmor${major} libvelmor-dev ldvtool ldvd)
set(debs "")
foreach(p ${packages})
  file(GLOB deb ${build}/packages/${p}_${version}-*_*.deb)
  if(NOT deb)
    file(GLOB made ${build}/packages/*.deb)
    message(FATAL_ERROR "no package ${p}; made: ${made}")
  endif()
  list(APPEND debs ${deb})
  run(dpkg-deb -f ${deb} Version)
  string(STRIP "${last_output}" full)  # the version with the package's revision
  expect("${p}'s version" "${full}" "^${version}-[0-9]+$")
  set(deb_${p} ${deb})
  run(dpkg-deb -f ${deb} Depends)
  set(depends_${p} "${last_output}")
  run(dpkg-deb -c ${deb})
  set(contents_${p} "${last_output}")
  expect("${p} has its copyright file" "${contents_${p}}" "\\./usr/share/doc/${p}/copyright\n")
  expect("${p} has its change log" "${contents_${p}}" "\\./usr/share/doc/${p}/changelog\\.Debian\\.gz\n")
endforeach()

# Dependencies: the library on the system's C and C++ runtime (found by
# dpkg-shlibdeps), the others on the library at exactly this version.
set(lib libvelmor${major})
expect("${lib} depends on libc6" "${depends_${lib}}" "libc6 \\(>= ")
expect("${lib} depends on libstdc++" "${depends_${lib}}" "libstdc\\+\\+6 \\(>= ")
expect("libvelmor-dev depends on ${lib}" "${depends_libvelmor-dev}" "^${lib} \\(= ${full}\\)")
expect("ldvtool depends on ${lib}" "${depends_ldvtool}" "${lib} \\(= ${full}\\)")
expect("ldvtool depends on libc6" "${depends_ldvtool}" "libc6 \\(>= ")
run(dpkg-deb -I ${deb_${lib}} shlibs)
expect("${lib}'s shlibs" "${last_output}" "libvelmor ${major} ${lib} \\(>= ${full}\\)")
expect("${lib}'s shlibs" "${last_output}" "libvelmor_platform ${major} ${lib} \\(>= ${full}\\)")
expect("${lib}'s shlibs" "${last_output}" "libvelmor_diagnose ${major} ${lib} \\(>= ${full}\\)")
run(dpkg-deb -I ${deb_${lib}} triggers)
expect("${lib}'s trigger" "${last_output}" "activate-noawait ldconfig")

# Contents: what belongs where; the development links only in -dev.
expect("${lib}" "${contents_${lib}}" "/usr/lib/[^/\n]+/libvelmor\\.so\\.${major} -> ")
expect("${lib}" "${contents_${lib}}" "/usr/lib/[^/\n]+/libvelmor_platform\\.so\\.${major} -> ")
expect("${lib}" "${contents_${lib}}" "/usr/lib/[^/\n]+/libvelmor_diagnose\\.so\\.${major} -> ")
if(contents_${lib} MATCHES "\\.so -> |/include/|/bin/|/man/")
  message(FATAL_ERROR "${lib} holds more than its shared libraries:\n${contents_${lib}}")
endif()
foreach(f "/usr/include/velmor/ldv\\.h\n" "/usr/include/velmor/ldv\\.hpp\n" "/usr/include/velmor/ldvtrace\\.h\n"
          "/usr/include/velmor/ldvkinds\\.h\n"
          "/usr/include/velmor/diagnose\\.h\n" "/libvelmor_diagnose\\.so -> libvelmor_diagnose\\.so\\.${major}\n"
          "/usr/include/vplat/win32\\.h\n"
          "/libvelmor\\.so -> libvelmor\\.so\\.${major}\n" "/pkgconfig/velmor\\.pc\n"
          "/cmake/velmor/velmorConfig\\.cmake\n" "/usr/share/man/man7/velmor\\.7\\.gz\n")
  expect("libvelmor-dev holds ${f}" "${contents_libvelmor-dev}" "${f}")
endforeach()
expect("ldvtool" "${contents_ldvtool}" "\\./usr/bin/ldvtool\n")
expect("ldvtool" "${contents_ldvtool}" "\\./usr/share/man/man1/ldvtool\\.1\\.gz\n")
expect("ldvtool holds the dissector" "${contents_ldvtool}" "\\./usr/lib/[^/\n]+/wireshark/plugins/velmor\\.lua\n")
expect("ldvtool depends on libedit" "${depends_ldvtool}" "libedit2 ")
foreach(f "\\./usr/sbin/ldvd\n" "\\./lib/systemd/system/ldvd\\.service\n" "\\./usr/lib/sysusers\\.d/ldvd\\.conf\n"
          "\\./etc/velmor/ldvd\\.conf\n" "\\./usr/share/man/man8/ldvd\\.8\\.gz\n"
          "\\./usr/share/man/man7/velmor-net\\.7\\.gz\n")
  expect("ldvd holds ${f}" "${contents_ldvd}" "${f}")
endforeach()
expect("ldvd depends on ${lib}" "${depends_ldvd}" "${lib} \\(= ${full}\\)")
expect("ldvd depends on libsystemd" "${depends_ldvd}" "libsystemd0( |,|\n|$)")
expect("ldvd depends on inih" "${depends_ldvd}" "libinih1( |,|\n|$)")
run(dpkg-deb -I ${deb_ldvd} conffiles)
expect("ldvd's conffiles" "${last_output}" "^/etc/velmor/ldvd\\.conf\n$")
if(depends_ldvtool MATCHES "libsystemd" OR depends_${lib} MATCHES "libsystemd")
  message(FATAL_ERROR "only ldvd links libsystemd: ${depends_ldvtool} / ${depends_${lib}}")
endif()

# lintian: errors fail the test, warnings are shown.
execute_process(COMMAND lintian --fail-on error --no-tag-display-limit ${debs}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" tags "${out}")
list(JOIN tags "" tags)
message(STATUS "lintian:${tags}")
if(NOT rc EQUAL 0 OR tags MATCHES "(^|\n)E: ")
  message(FATAL_ERROR "lintian reports errors (${rc}):\n${out}\n${err}")
endif()

# Unpack into a root of our own and use it from there.
set(root ${WORK}/root)
foreach(deb ${debs})
  run(dpkg -x ${deb} ${root})
endforeach()
file(GLOB pcs ${root}/usr/lib/*/pkgconfig/velmor.pc)
list(GET pcs 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

foreach(f libvelmor.so.${major} libvelmor_platform.so.${major} libvelmor_diagnose.so.${major})
  run(readelf -d ${libdir}/${f})
  expect("${f}'s soname" "${last_output}" "\\(SONAME\\)[^\n]*\\[${f}\\]")
endforeach()
foreach(f ${libdir}/libvelmor.so.${major} ${libdir}/libvelmor_platform.so.${major}
          ${libdir}/libvelmor_diagnose.so.${major} ${root}/usr/bin/ldvtool ${root}/usr/sbin/ldvd)
  run(readelf -d ${f})
  if(last_output MATCHES "\\((RPATH|RUNPATH)\\)")
    message(FATAL_ERROR "${f} carries a library search path:\n${last_output}")
  endif()
endforeach()

# The packages hold no search path, so the unpacked libraries are named by
# LD_LIBRARY_PATH, as the system's loader would find them in /usr/lib.
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${root}/usr/bin/ldvtool --help)
expect("ldvtool --help" "${last_output}" "Commands:")
run(${root}/usr/bin/ldvtool demo)
expect("ldvtool demo" "${last_output}" "Neuron ID")

run(${root}/usr/sbin/ldvd --help)
expect("ldvd --help" "${last_output}" "usage: ldvd")

# ldvd's unit, checked by systemd against the unpacked tree: its keys, its
# program, its manual pages (man looks in the tree). The tree lacks the
# system's own targets and slices, which the unit's default dependencies
# name: they are copied in from the machine's systemd. Any warning fails.
find_program(tool_systemd_analyze systemd-analyze)
if(NOT tool_systemd_analyze AND DEFINED ENV{CI})
  message(FATAL_ERROR "not installed: systemd-analyze (package systemd)")
elseif(NOT tool_systemd_analyze)
  message("skipped: not installed: systemd-analyze (apt-get install systemd); ldvd's unit is not verified")
else()
  # (by the shell: some of their names hold a backslash)
  run(sh -c "cp -P /lib/systemd/system/*.target /lib/systemd/system/*.slice '${root}/lib/systemd/system/'")
  set(ENV{MANPATH} ${root}/usr/share/man)
  find_program(tool_man man)
  set(man_check --man=yes)
  if(NOT tool_man)
    set(man_check --man=no)
    message("man is not installed: the unit's Documentation= pages are not looked up")
  endif()
  execute_process(COMMAND ${tool_systemd_analyze} verify ${man_check} --root=${root} ldvd.service
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify of ldvd.service (${rc}):\n${out}${err}")
  endif()
  # The sandbox's exposure score (0 to 10, lower is safer): 1.9 as shipped;
  # above 2.5 a protection has been lost.
  execute_process(COMMAND ${tool_systemd_analyze} security --offline=true --root=${root} ldvd.service
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  string(REGEX MATCH "Overall exposure level for ldvd.service: ([0-9.]+)" exposure "${out}")
  message(STATUS "systemd-analyze security: ${exposure}")
  if(NOT exposure OR CMAKE_MATCH_1 GREATER 2.5)
    message(FATAL_ERROR "ldvd.service's exposure is not 2.5 or below (${rc}):\n${out}${err}")
  endif()
  unset(ENV{MANPATH})
  # The sysusers.d entry, as the postinst applies it, on the unpacked tree:
  # the user ldvd in dialout and velmor, without a shell.
  find_program(tool_systemd_sysusers systemd-sysusers)
  if(tool_systemd_sysusers)
    run(${tool_systemd_sysusers} --root=${root} ldvd.conf)
    file(READ ${root}/etc/group groups)
    file(READ ${root}/etc/passwd users)
    expect("the group velmor has ldvd" "${groups}" "(^|\n)velmor:x:[0-9]+:ldvd\n")
    expect("the group dialout has ldvd" "${groups}" "(^|\n)dialout:x:[0-9]+:ldvd\n")
    expect("the user ldvd" "${users}" "(^|\n)ldvd:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin\n")
  endif()
endif()

set(ENV{PKG_CONFIG_PATH} ${pcdir})
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
run(pkg-config --cflags velmor)
string(STRIP "${last_output}" cflags)
string(REGEX REPLACE "^-I" "" include "${cflags}")
file(REAL_PATH "${include}" include)
if(NOT include STREQUAL "${root}/usr/include")
  message(FATAL_ERROR "pkg-config --cflags names ${cflags}, not the unpacked ${root}/usr/include")
endif()
separate_arguments(cflags UNIX_COMMAND "${cflags}")
run(pkg-config --libs velmor)
string(STRIP "${last_output}" libs)
separate_arguments(libs UNIX_COMMAND "${libs}")
file(MAKE_DIRECTORY ${WORK}/pc)
run(${CC} -std=c11 ${cflags} ${CONSUMER}/consumer.c -o ${WORK}/pc/consumer_c ${libs})
run(${CXX} -std=c++20 ${cflags} ${CONSUMER}/consumer.cpp -o ${WORK}/pc/consumer_cpp ${libs})
run(${WORK}/pc/consumer_c)
run(${WORK}/pc/consumer_cpp)

run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/cm -DCMAKE_PREFIX_PATH=${root}/usr
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/cm)
run(${WORK}/cm/consumer_c)
run(${WORK}/cm/consumer_cpp)

file(REMOVE_RECURSE ${build})
message(STATUS "packages ${packages} built, checked and used from ${root}")
