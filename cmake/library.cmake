# The library: the system's own code in api/, queue/, backend/, serial/ and
# diag/. velmor_core is the same code as a static archive for white-box tests;
# libvelmor.so adds the load-time entry and exports the twelve LDV functions
# and nothing else.
set(VELMOR_SO_ONLY ${PROJECT_SOURCE_DIR}/diag/dllentry.cpp)
file(GLOB VELMOR_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/api/*.cpp ${PROJECT_SOURCE_DIR}/queue/*.cpp
  ${PROJECT_SOURCE_DIR}/backend/*.cpp ${PROJECT_SOURCE_DIR}/serial/*.cpp
  ${PROJECT_SOURCE_DIR}/diag/*.cpp)
list(REMOVE_ITEM VELMOR_CORE_SOURCES ${VELMOR_SO_ONLY})

add_library(velmor_core STATIC ${VELMOR_CORE_SOURCES})
target_include_directories(velmor_core PUBLIC
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(velmor_core PUBLIC VELMOR_BUILDING)
set_target_properties(velmor_core PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(velmor_core PUBLIC velmor_platform velmor_text)

if(WIN32)
  # Velmor.dll: the library's DllMain is the DLL's entry point (C linkage,
  # vplat/cecompat.h), the twelve exports of cmake/Velmor.def by name and
  # ordinal, an import library for mingw (libVelmor.dll.a) and one for other
  # toolchains made from the .def (Velmor.lib, cmake/windows.cmake).
  add_library(velmor SHARED ${PROJECT_SOURCE_DIR}/cmake/Velmor.def)
  target_link_libraries(velmor PRIVATE velmor_core)
  target_include_directories(velmor PUBLIC ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(velmor PROPERTIES OUTPUT_NAME Velmor PREFIX "" IMPORT_PREFIX "lib"
                        IMPORT_SUFFIX ".dll.a" LINKER_LANGUAGE CXX LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/Velmor.def)
  target_link_options(velmor PRIVATE -Wl,--whole-archive $<TARGET_FILE:velmor_core> -Wl,--no-whole-archive
                      -Wl,--exclude-all-symbols)
  return()
endif()

add_library(velmor SHARED ${VELMOR_SO_ONLY})
target_link_libraries(velmor PRIVATE velmor_core)
target_link_libraries(velmor PUBLIC velmor_platform)
target_include_directories(velmor PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(velmor PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/velmor.map)
target_link_options(velmor PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/velmor.map
  -Wl,--whole-archive $<TARGET_FILE:velmor_core> -Wl,--no-whole-archive)
