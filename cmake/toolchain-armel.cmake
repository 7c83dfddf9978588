# SPDX-License-Identifier: MIT
# Cross-build for the device: an ARM926EJ-S (ARMv5TE, soft float), Debian's
# armel port, with Debian's arm-linux-gnueabi toolchain.
#
# The toolchain brings the C library and libstdc++ (/usr/arm-linux-gnueabi).
# hiredis, OpenSSL, libcrypt (and GoogleTest for the tests) come from a
# sysroot of armel packages unpacked into the build tree (TEV_ARMEL_SYSROOT),
# not from multiarch installs: those would have to match the host's versions
# of the same packages exactly.  scripts/build-armel.sh makes the sysroot.
#
# Programs built here run on the build machine under qemu-arm (as the CPU
# "arm926", so an instruction the device lacks faults), with the toolchain's
# C library and the sysroot's libraries: ctest and gtest_discover_tests go
# through CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(TEV_ARMEL_TRIPLET arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${TEV_ARMEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TEV_ARMEL_TRIPLET}-g++)
find_program(TEV_ARMEL_STRIP NAMES ${TEV_ARMEL_TRIPLET}-strip)
if(TEV_ARMEL_STRIP)
  set(CMAKE_STRIP ${TEV_ARMEL_STRIP} CACHE FILEPATH "strip for the device")
endif()

# The toolchain's own target tree: C library, libstdc++, the dynamic loader.
set(TEV_ARMEL_TOOLCHAIN_ROOT /usr/${TEV_ARMEL_TRIPLET})

if(NOT TEV_ARMEL_SYSROOT AND DEFINED ENV{TEV_ARMEL_SYSROOT})
  set(TEV_ARMEL_SYSROOT $ENV{TEV_ARMEL_SYSROOT})
endif()
if(NOT TEV_ARMEL_SYSROOT)
  message(FATAL_ERROR "toolchain-armel: set TEV_ARMEL_SYSROOT to the unpacked armel packages "
                      "(scripts/build-armel.sh makes them)")
endif()
set(TEV_ARMEL_SYSROOT ${TEV_ARMEL_SYSROOT} CACHE PATH "unpacked armel packages (hiredis, OpenSSL, libcrypt, GoogleTest)")
# try_compile projects read this file again: hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TEV_ARMEL_SYSROOT)

set(_tev_armel_libdirs
  ${TEV_ARMEL_SYSROOT}/usr/lib/${TEV_ARMEL_TRIPLET}
  ${TEV_ARMEL_SYSROOT}/lib/${TEV_ARMEL_TRIPLET})

# The device's CPU: ARMv5TE code, scheduled for the ARM926EJ-S.
set(CMAKE_C_FLAGS_INIT "-mcpu=arm926ej-s")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm926ej-s")

# The sysroot's headers; OpenSSL keeps its per-architecture configuration
# under the multiarch include folder.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES
  ${TEV_ARMEL_SYSROOT}/usr/include/${TEV_ARMEL_TRIPLET} ${TEV_ARMEL_SYSROOT}/usr/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_C_STANDARD_INCLUDE_DIRECTORIES})

# The linker looks for the libraries that linked libraries need (libcrypt.so.1
# behind libTevCommon.so.0, ...) in the sysroot too.
string(REPLACE ";" ":" _tev_armel_rpath_link "${_tev_armel_libdirs}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_tev_armel_rpath_link}")
endforeach()

# ARMv5 has no 64-bit atomic instructions: such atomics are calls into
# libatomic, which a program then needs (and only then).
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

set(CMAKE_FIND_ROOT_PATH ${TEV_ARMEL_TOOLCHAIN_ROOT} ${TEV_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and puts the sysroot in
# front of their paths.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${TEV_ARMEL_SYSROOT}/usr/lib/${TEV_ARMEL_TRIPLET}/pkgconfig:${TEV_ARMEL_SYSROOT}/usr/lib/pkgconfig:${TEV_ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TEV_ARMEL_SYSROOT})

# Running armel programs here.  QEMU_LD_PREFIX makes the toolchain's tree the
# programs' root for the loader and libraries; LD_LIBRARY_PATH names the
# toolchain's libraries first, then the sysroot's (programs of the build
# machine that such a program starts, like redis-server, skip those as of
# the wrong class).  The toolchain's come first because a path missing under
# the prefix is looked up on the machine itself: where armel packages are
# installed through multiarch, the loader's own search would find their C
# library in /lib/arm-linux-gnueabi, of another version than the loader.
find_program(TEV_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
string(REPLACE ";" ":" _tev_armel_library_path "${TEV_ARMEL_TOOLCHAIN_ROOT}/lib;${_tev_armel_libdirs}")
set(TEV_ARMEL_RUN_ENVIRONMENT
  QEMU_LD_PREFIX=${TEV_ARMEL_TOOLCHAIN_ROOT}
  QEMU_CPU=arm926
  LD_LIBRARY_PATH=${_tev_armel_library_path})
set(CMAKE_CROSSCOMPILING_EMULATOR env ${TEV_ARMEL_RUN_ENVIRONMENT} ${TEV_QEMU_ARM})
