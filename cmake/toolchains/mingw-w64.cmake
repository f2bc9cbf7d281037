# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model),
# run under Wine. The programs are linked statically, so they need no DLLs
# copied beside them, but for Vantorel.exe's WebView2 loader, which the build
# copies there.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VTL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VTL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VTL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VTL_MINGW_PREFIX}-windres)

# Libraries and packages come from the MinGW sysroot only; programs (Wine, the
# code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VTL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and other built programs run under Wine, quietly, in a Wine prefix of
# their own inside the build folder (scripts/test.sh creates it once).
find_program(VTL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VTL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VTL_WINE})
endif()
