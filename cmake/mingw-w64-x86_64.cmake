# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CORVANTA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANTA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANTA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANTA_MINGW_PREFIX}-windres)
set(CMAKE_ASM_COMPILER ${CORVANTA_MINGW_PREFIX}-gcc-posix)
# Prefixes given in CMAKE_PREFIX_PATH hold Windows files (an installed
# CorvantaLauncher package, say): they are roots of the target's files too,
# or find_package would look for them only under the mingw root.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANTA_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(CORVANTA_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(CORVANTA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANTA_WINE64})
endif()
