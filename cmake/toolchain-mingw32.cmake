# Cross-compiles the 32-bit Windows DLLs with Debian's mingw-w64 (i686, posix
# thread model, so that std::thread and pthreads come from winpthreads).
# The C and C++ runtimes and winpthreads are linked statically: the DLLs then
# import only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(XP_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${XP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${XP_MINGW_PREFIX}-windres)
set(CMAKE_AR ${XP_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${XP_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${XP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs (the tests) take the threads interface from libquorvane.dll, which
# re-exports it: a static winpthreads in the program as well would define
# every pthread_* name twice. What the DLL does not export (clock_gettime,
# nanosleep for std::this_thread) comes from winpthreads' own DLL, which the
# test build copies beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
