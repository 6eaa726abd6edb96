# The 32-bit Linux build (i386): the host's GCC with -m32 (Debian's
# gcc-multilib / g++-multilib) and the i386 packages of Debian's multiarch
# tree. A library only loads plug-ins of its own word size, so this build is
# a second one, installed to a prefix of its own.
#
# Every program of the build (tests, test discovery) runs through
# qemu-i386-static: the kernels this project runs on may execute no 32-bit
# code natively. scripts/test-linux32.sh installs what is missing and runs it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# Large files: the i386 C library's off_t and stat are 32-bit by default and
# cannot describe a file of 2 GiB or more (stat fails with EOVERFLOW, a size
# is cut). No public header of the library carries off_t or struct stat, so
# this changes no interface. time_t stays the platform's 32-bit one, as the
# i386 client libraries of the plug-ins have it.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries come from the i386 multiarch directories; the host's 64-bit ones
# must never be picked up by a find_* call, or the link fails late.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# Headers that differ by word size live under /usr/include/i386-linux-gnu,
# which the compiler searches by itself with -m32.

# XP_LINUX32_SYSROOT: a directory of unpacked i386 packages (development
# files that cannot be installed beside their 64-bit forms); searched first.
# Kept in the cache, so a later re-configure (one that the build itself
# starts, without the variable in its environment) finds it as well.
if(DEFINED ENV{XP_LINUX32_SYSROOT} AND NOT XP_LINUX32_SYSROOT)
  set(XP_LINUX32_SYSROOT "$ENV{XP_LINUX32_SYSROOT}" CACHE PATH "Unpacked i386 packages searched first")
endif()
if(XP_LINUX32_SYSROOT)
  list(PREPEND CMAKE_PREFIX_PATH ${XP_LINUX32_SYSROOT}/usr)
endif()

find_program(XP_QEMU_I386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${XP_QEMU_I386})
