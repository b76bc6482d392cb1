# Cross toolchain for the target box: 32-bit little-endian MIPS (o32 ABI),
# glibc, POSIX threads, built with Debian's g++-mipsel-linux-gnu.
#
#   cmake -S . -B build/mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake \
#         -DZM_MIPSEL_SYSROOT=/abs/path/to/sysroot
#
# The C library, libstdc++ and the kernel headers come with the cross compiler
# (/usr/mipsel-linux-gnu). Third-party target libraries (SQLite, GoogleTest)
# are not installed on the host: scripts/cross.sh unpacks Debian's mipsel
# packages of them into ZM_MIPSEL_SYSROOT, a folder of the build tree, and
# this file points every find_* call and pkg-config there.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(ZM_MIPSEL_TRIPLET mipsel-linux-gnu)
set(ZM_MIPSEL_TARGET_ROOT /usr/${ZM_MIPSEL_TRIPLET})
set(CMAKE_C_COMPILER ${ZM_MIPSEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZM_MIPSEL_TRIPLET}-g++)

# The sysroot may come as a cache entry or, for try_compile projects and
# callers that prefer it, through the environment.
if(NOT ZM_MIPSEL_SYSROOT AND DEFINED ENV{ZM_MIPSEL_SYSROOT})
  set(ZM_MIPSEL_SYSROOT "$ENV{ZM_MIPSEL_SYSROOT}")
endif()
set(ZM_MIPSEL_SYSROOT "${ZM_MIPSEL_SYSROOT}" CACHE PATH
    "Folder holding the target's third-party libraries (usr/include, usr/lib/mipsel-linux-gnu)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZM_MIPSEL_SYSROOT)

# Libraries, headers and package files only from the target roots, never
# from the host's /usr; programs (code generators, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH ${ZM_MIPSEL_TARGET_ROOT})
if(ZM_MIPSEL_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZM_MIPSEL_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR} "${ZM_MIPSEL_SYSROOT}/usr/lib/${ZM_MIPSEL_TRIPLET}/pkgconfig:${ZM_MIPSEL_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZM_MIPSEL_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run on this host under user-mode emulation: CTest and
# gtest_discover_tests put this command in front of every test executable.
# QEMU_LD_PREFIX makes the emulated dynamic loader find the target's C
# library; death tests fork without re-executing the test program, which the
# emulator could not start; ZM_UNDER_QEMU tells the tests that they run emulated, so the few
# that need what user-mode emulation cannot give can skip with a reason.
# G_SLICE=always-malloc: the emulator keeps its translated code in GLib
# trees, whose slice allocator has locks of its own that a fork does not
# reset. A test that forks while another of its threads has code translated
# could leave the child waiting on such a lock for ever, before its exec; the
# C library's allocator is made safe across a fork.
find_program(ZM_QEMU_MIPSEL qemu-mipsel)
if(ZM_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env G_SLICE=always-malloc QEMU_LD_PREFIX=${ZM_MIPSEL_TARGET_ROOT} ZM_UNDER_QEMU=1
      GTEST_DEATH_TEST_STYLE=fast ${ZM_QEMU_MIPSEL})
endif()
