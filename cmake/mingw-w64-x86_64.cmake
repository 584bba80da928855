# Cross-compiling for Windows 64-bit with Debian's mingw-w64 (the POSIX thread model, so std::thread,
# std::jthread and std::mutex behave as on Linux). Everything is linked statically: the product is
# one executable with no DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MIRVANE_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MIRVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIRVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MIRVANE_MINGW_TRIPLE}-windres)

# MIRVANE_WINDOWS_DEPS: where scripts/build-windows.sh put the libraries it built from Debian's sources.
set(CMAKE_FIND_ROOT_PATH /usr/${MIRVANE_MINGW_TRIPLE} ${MIRVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIRVANE_WINDOWS_DEPS)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# ctest runs the test programs under Wine; Debian installs its 64-bit loader outside the search path.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine64)
endif()
