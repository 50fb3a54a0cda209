# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (packages mingw-w64, and
# wine64 to run the tests):
#   cmake -S . -B build-windows --toolchain cmake/windows-x86_64.cmake
#
# The -posix variants of the compilers, since GoogleTest needs their threads. Everything is
# linked statically, so the programs need no DLL beside them. The tests build GoogleTest from
# the sources Debian ships (package googletest) and run under Wine's 64-bit loader, in a Wine
# prefix of their own inside the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# GoogleTest from source: the Linux build's packaged library does not link here.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the tests")

# Wine's 64-bit loader runs the test executables. The top level wraps it so that every run
# uses the build tree's own Wine prefix.
find_program(WINE64_LOADER NAMES wine64
             PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /usr/bin
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(WINE_SERVER NAMES wineserver64 wineserver
             PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /usr/bin
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
