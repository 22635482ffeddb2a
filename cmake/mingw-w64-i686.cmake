# Cross-compiles for 32-bit x86 Windows with mingw-w64; otherwise as the
# 64-bit toolchain file.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VELMOR_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
