# The library: the system's own code, one folder per layer; a layer may use
# only the layers below it. Bottom to top:
#
#   velmor_queue    queue/      -> platform
#   velmor_trace    trace/      -> platform
#   velmor_conn     conn/       -> queue, trace
#   velmor_backend  backend/    -> conn, queue, trace
#   velmor_serial   serial/     -> conn, queue, trace
#   velmor_net      net/        -> conn, queue, trace
#   velmor_api      api/        -> all of the above
#
# The connection's needs from above reach it through the backend interface
# (conn/backend.h: a kind's row and its link object at each open) and the
# message thread's routine, handed once by velmor_api's start function;
# nothing below calls upward.
#
# The build enforces it two ways. Includes: a layer compiles with an include
# root of its own (build/layers/<layer>), a tree of links to exactly the
# headers of the layer and of the layers it may use; the source tree itself
# is not on its path, so an include from a layer above does not compile.
# (Includes are written folder-qualified, "serial/link.h"; that is what the
# roots hold.) Calls: each layer is also linked alone into a shared object
# (velmor_check_<layer>) with -Wl,--no-undefined against only the layers it
# may use, so a call upward fails to link. tests/layers shows both failing.
#
# velmor_core is the whole for white-box tests and benchmarks; libvelmor.so
# adds the load-time entry and exports the twelve LDV functions and nothing
# else.

set(VELMOR_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
set(VELMOR_CHECK_SOURCE ${CMAKE_BINARY_DIR}/layers/velmor_check.cpp)
file(WRITE ${VELMOR_CHECK_SOURCE}.in "// A layer linked alone: every symbol it uses must be found below it.\n")
configure_file(${VELMOR_CHECK_SOURCE}.in ${VELMOR_CHECK_SOURCE} COPYONLY)

# velmor_layer(<name> SOURCES <globs> [EXCLUDE <files>] HEADERS <globs> USES <layers>)
# Globs are relative to the source tree. A layer's include root holds its
# own headers and those of every layer that it uses (directly or not).
function(velmor_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;EXCLUDE;HEADERS;USES" ${ARGN})
  set(sources)
  foreach(g ${L_SOURCES})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${g})
    list(APPEND sources ${found})
  endforeach()
  foreach(f ${VELMOR_SO_ONLY} ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  set(headers)
  foreach(g ${L_HEADERS})
    file(GLOB found RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${g})
    list(APPEND headers ${found})
  endforeach()
  set(visible ${headers})
  foreach(used ${L_USES})
    get_property(more GLOBAL PROPERTY VELMOR_LAYER_HEADERS_${used})
    list(APPEND visible ${more})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY VELMOR_LAYER_HEADERS_${name} ${visible})

  set(root ${VELMOR_LAYER_ROOTS}/${name})
  file(REMOVE_RECURSE ${root})
  foreach(h ${visible})
    get_filename_component(dir ${root}/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${h} ${root}/${h} SYMBOLIC)
  endforeach()

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PRIVATE ${root} ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE VELMOR_BUILDING)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PUBLIC ${L_USES} velmor_platform velmor_text)

  add_library(velmor_check_${name} SHARED ${VELMOR_CHECK_SOURCE})
  # (Listed as a library too, so that the check relinks when the layer changes.)
  target_link_libraries(velmor_check_${name} PRIVATE ${name} ${L_USES} velmor_platform velmor_text)
  # clang's sanitizer runtimes are linked into programs only, so in the fuzz
  # build a shared object's sanitizer calls stay undefined until then.
  if(VELMOR_SANITIZE STREQUAL "fuzz")
    set(check_undefined "")
  else()
    set(check_undefined -Wl,--no-undefined)
  endif()
  target_link_options(velmor_check_${name} PRIVATE ${check_undefined}
    -Wl,--whole-archive $<TARGET_FILE:${name}> -Wl,--no-whole-archive)
  set_target_properties(velmor_check_${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VELMOR_LAYER_ROOTS})
endfunction()

set(VELMOR_SO_ONLY api/dllentry.cpp)

velmor_layer(velmor_queue SOURCES queue/*.cpp HEADERS queue/*.h)
velmor_layer(velmor_trace SOURCES trace/*.cpp HEADERS trace/*.h)
velmor_layer(velmor_conn SOURCES conn/*.cpp HEADERS conn/*.h USES velmor_queue velmor_trace)
velmor_layer(velmor_backend SOURCES backend/*.cpp HEADERS backend/*.h USES velmor_conn)
velmor_layer(velmor_serial SOURCES serial/*.cpp HEADERS serial/*.h USES velmor_conn)
# The NET kind's link, and the frames between it and the daemon (net/wire.*:
# pure code, used by the library, ldvd and ldvtool alike).
# Remote names' TLS is OpenSSL 3 (libssl-dev) on Linux and Windows' own
# (SChannel, with Winsock) on Windows.
if(WIN32)
  velmor_layer(velmor_net SOURCES net/*.cpp EXCLUDE net/tls_openssl.cpp HEADERS net/*.h USES velmor_conn)
  target_link_libraries(velmor_net PUBLIC ws2_32 secur32 crypt32)
  target_link_libraries(velmor_check_velmor_net PRIVATE ws2_32 secur32 crypt32)
else()
  find_package(OpenSSL 3 REQUIRED)
  velmor_layer(velmor_net SOURCES net/*.cpp EXCLUDE net/tls_schannel.cpp HEADERS net/*.h USES velmor_conn)
  target_link_libraries(velmor_net PUBLIC OpenSSL::SSL OpenSSL::Crypto)
  target_link_libraries(velmor_check_velmor_net PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
velmor_layer(velmor_api SOURCES api/*.cpp HEADERS api/*.h USES velmor_backend velmor_serial velmor_net)

set(VELMOR_LAYERS velmor_api velmor_net velmor_serial velmor_backend velmor_conn velmor_trace velmor_queue)

# The whole, for white-box tests and benchmarks: the source tree on the
# include path and every layer's code. (They start the library themselves,
# StartLibrary of api/kinds.h, as the entry point does at load.)
add_library(velmor_core INTERFACE)
target_include_directories(velmor_core INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(velmor_core INTERFACE VELMOR_BUILDING)
target_link_libraries(velmor_core INTERFACE velmor_api velmor_net
  velmor_serial velmor_backend velmor_conn velmor_trace velmor_queue velmor_platform velmor_text)

# Every layer whole: the exports are referenced by nothing inside the library.
set(whole)
foreach(layer ${VELMOR_LAYERS})
  list(APPEND whole $<TARGET_FILE:${layer}>)
endforeach()

if(WIN32)
  # Velmor.dll: the library's DllMain is the DLL's entry point (C linkage,
  # vplat/cecompat.h), the twelve exports of cmake/Velmor.def by name and
  # ordinal, an import library for mingw (libVelmor.dll.a) and one for other
  # toolchains made from the .def (Velmor.lib, cmake/windows.cmake).
  add_library(velmor SHARED ${PROJECT_SOURCE_DIR}/cmake/Velmor.def)
  target_link_libraries(velmor PRIVATE ${VELMOR_LAYERS} velmor_text)
  target_link_libraries(velmor PUBLIC velmor_platform)
  target_include_directories(velmor PUBLIC ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(velmor PROPERTIES OUTPUT_NAME Velmor PREFIX "" IMPORT_PREFIX "lib"
                        IMPORT_SUFFIX ".dll.a" LINKER_LANGUAGE CXX LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/Velmor.def)
  target_link_options(velmor PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive
                      -Wl,--exclude-all-symbols)
  return()
endif()

add_library(velmor SHARED ${PROJECT_SOURCE_DIR}/${VELMOR_SO_ONLY})
target_include_directories(velmor PRIVATE ${VELMOR_LAYER_ROOTS}/velmor_api)
target_compile_definitions(velmor PRIVATE VELMOR_BUILDING)
target_link_libraries(velmor PRIVATE ${VELMOR_LAYERS} velmor_text)
target_link_libraries(velmor PUBLIC velmor_platform)
target_include_directories(velmor PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(velmor PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/velmor.map)
target_link_options(velmor PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/velmor.map
  -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
