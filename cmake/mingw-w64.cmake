# Cross-compiles Brellum for 64-bit Windows with Debian's mingw-w64 (the
# "-posix" thread variant, so that std::thread and std::mutex work).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRELLUM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRELLUM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRELLUM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BRELLUM_MINGW_PREFIX}-windres)
set(BRELLUM_WINDMC ${BRELLUM_MINGW_PREFIX}-windmc)
set(CMAKE_FIND_ROOT_PATH /usr/${BRELLUM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests and test discovery run the Windows programs under wine.
find_program(BRELLUM_WINE NAMES wine64 wine)
if(BRELLUM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRELLUM_WINE})
endif()
