# The Windows build (mingw-w64): Velmor.dll comes from cmake/library.cmake;
# here the import library for other toolchains and the tests under Wine.
find_program(VELMOR_DLLTOOL NAMES ${VELMOR_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
find_program(VELMOR_OBJDUMP NAMES ${VELMOR_MINGW_TRIPLET}-objdump objdump REQUIRED)
find_program(VELMOR_STRIP NAMES ${VELMOR_MINGW_TRIPLET}-strip strip REQUIRED)

# Velmor.lib: an import library made from the .def file alone, which other
# toolchains' linkers read as well.
add_custom_command(TARGET velmor POST_BUILD
  COMMAND ${VELMOR_DLLTOOL} --input-def ${PROJECT_SOURCE_DIR}/cmake/Velmor.def --dllname Velmor.dll
          --output-lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/Velmor.lib
  BYPRODUCTS ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/Velmor.lib VERBATIM)


# velmor_diagnose.dll (why an open or a write failed) and ldvtool.exe, from
# their own folders, with the tools' command-line parser.
add_subdirectory(tools/cli)
add_subdirectory(tools/diagnose)
add_subdirectory(tools/ldvtool)

if(VELMOR_BUILD_TESTS)
  # The simulated driver library LDV_VNI.DLL for "MIP/..." names, built for
  # Windows from the same sources as on Linux (tools/simnative).
  add_library(velmor_sim_model STATIC ${PROJECT_SOURCE_DIR}/tools/sim/sim_common.cpp
                                      ${PROJECT_SOURCE_DIR}/tools/sim/ni_model.cpp
                                      ${PROJECT_SOURCE_DIR}/tools/sim/traffic.cpp)
  target_include_directories(velmor_sim_model PUBLIC ${PROJECT_SOURCE_DIR}/tools)
  add_library(ldv_vni SHARED ${PROJECT_SOURCE_DIR}/tools/simnative/ldv_vni.cpp
                             ${PROJECT_SOURCE_DIR}/tools/simnative/native_device.cpp)
  target_include_directories(ldv_vni PUBLIC ${PROJECT_SOURCE_DIR}/tools/simnative)
  target_link_libraries(ldv_vni PRIVATE velmor_sim_model velmor_platform velmor_text)
  set_target_properties(ldv_vni PROPERTIES OUTPUT_NAME LDV_VNI PREFIX "" IMPORT_PREFIX "lib")
endif()

if(VELMOR_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

# The download for Windows users: Velmor.dll, velmor_diagnose.dll,
# ldvtool.exe, the import libraries, the public headers and a short
# read-me, as velmor-<version>-windows-<arch>.zip.
set(VELMOR_ZIP ${CMAKE_BINARY_DIR}/velmor-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}.zip)
set(VELMOR_ZIP_DIR ${CMAKE_BINARY_DIR}/zip/velmor-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
add_custom_command(OUTPUT ${VELMOR_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMOR_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMOR_ZIP_DIR}/bin ${VELMOR_ZIP_DIR}/lib ${VELMOR_ZIP_DIR}/include/velmor
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:velmor> ${VELMOR_ZIP_DIR}/bin/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:velmor_diagnose> ${VELMOR_ZIP_DIR}/bin/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ldvtool> ${VELMOR_ZIP_DIR}/bin/
  COMMAND ${VELMOR_STRIP} --strip-debug ${VELMOR_ZIP_DIR}/bin/Velmor.dll ${VELMOR_ZIP_DIR}/bin/velmor_diagnose.dll
          ${VELMOR_ZIP_DIR}/bin/ldvtool.exe
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:velmor> ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/Velmor.lib
          $<TARGET_LINKER_FILE:velmor_diagnose> ${PROJECT_SOURCE_DIR}/cmake/Velmor.def ${VELMOR_ZIP_DIR}/lib/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/velmor/ldv.h ${PROJECT_SOURCE_DIR}/include/velmor/ldv.hpp
          ${PROJECT_SOURCE_DIR}/include/velmor/diagnose.h ${VELMOR_ZIP_DIR}/include/velmor/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/README-windows.txt ${VELMOR_ZIP_DIR}/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${VELMOR_ZIP} --format=zip velmor-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}
  DEPENDS velmor velmor_diagnose ldvtool ${PROJECT_SOURCE_DIR}/cmake/README-windows.txt ${PROJECT_SOURCE_DIR}/include/velmor/ldv.h
          ${PROJECT_SOURCE_DIR}/include/velmor/ldv.hpp ${PROJECT_SOURCE_DIR}/include/velmor/diagnose.h
          ${PROJECT_SOURCE_DIR}/cmake/Velmor.def
  VERBATIM)
add_custom_target(velmor_zip ALL DEPENDS ${VELMOR_ZIP})
