# The part of the mingw-w64 toolchain files that the two targets share: the
# including file sets WEXA_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR.
#
# The posix flavour of the compilers: the C++ standard library's threads
# (used by the test programs and the host simulator) need winpthreads, which
# is linked statically like libgcc and libstdc++. WEXA_WINDOWS_DEPS names
# the library folders of scripts/windows-deps (';' between them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${WEXA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WEXA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WEXA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${WEXA_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${WEXA_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${WEXA_MINGW_TRIPLE} ${WEXA_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WEXA_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
