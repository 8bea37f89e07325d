# Windows x64 cross build with the posix-thread variant of mingw-w64 (the
# default variant has no std::thread). Programs are linked statically so
# they need no runtime DLL; ctest runs them under wine, where wine is found
# (this project's cross build needs it; the SDK installs this file for
# plugin authors, whose builds may not).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(TORVU_WINE NAMES wine wine64)
if(TORVU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORVU_WINE})
endif()
