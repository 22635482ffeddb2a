# The Windows build (mingw-w64): Velmor.dll comes from cmake/library.cmake;
# here the import library for other toolchains and the tests under Wine.
find_program(VELMOR_DLLTOOL NAMES ${VELMOR_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
find_program(VELMOR_OBJDUMP NAMES ${VELMOR_MINGW_TRIPLET}-objdump objdump REQUIRED)

# Velmor.lib: an import library made from the .def file alone, which other
# toolchains' linkers read as well.
add_custom_command(TARGET velmor POST_BUILD
  COMMAND ${VELMOR_DLLTOOL} --input-def ${PROJECT_SOURCE_DIR}/cmake/Velmor.def --dllname Velmor.dll
          --output-lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/Velmor.lib
  BYPRODUCTS ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/Velmor.lib VERBATIM)

if(VELMOR_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
