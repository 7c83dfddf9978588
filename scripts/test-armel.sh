#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds for the device (scripts/build-armel.sh) and runs the test
# suite for the device's CPU under qemu-arm ("arm926"), against
# redis-server programs of this machine that the tests start.  Arguments go
# to ctest (e.g. -R Platform).
#
# The tests also start armel programs themselves (the service as
# Tev2UI-sim; the stand-in for TevSudo and TevTransfer is a program of this
# machine in a cross build).  The kernel runs those through qemu-arm when
# binfmt_misc knows the ARM format: this script registers it in a private
# user and mount namespace of its own (binfmt_misc per user namespace, Linux
# 6.7 and later), so the machine's own settings are not touched.  Where no
# user namespace can be made, a registration the machine has is used.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_ARMEL_BUILD_DIR:-$top/build-armel}
binfmt=/proc/sys/fs/binfmt_misc

# ELF, 32-bit, little-endian, executable or shared object, machine ARM.
arm_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
arm_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

arm_registered() {
  local entry
  for entry in "$binfmt"/*; do
    [ -f "$entry" ] && grep -qx enabled "$entry" 2>/dev/null &&
      grep -q "^magic 7f454c4601010100000000000000000002002800" "$entry" && return 0
  done
  return 1
}

# The interpreter binfmt_misc starts (scripts/armel-interpreter.c): with the
# "P" flag it gets the program's path, its argv[0] and the arguments; the
# program's libraries come from the toolchain's tree and the sysroot
# whatever the environment the program was started with, the toolchain's
# first (cmake/toolchain-armel.cmake says why).
write_interpreter() {
  local sysroot=$build/sysroot toolchain=/usr/arm-linux-gnueabi
  cc -static -O2 -o "$build/qemu-armel" \
    -DQEMU_ARM="\"$(command -v qemu-arm)\"" -DTOOLCHAIN_ROOT="\"$toolchain\"" \
    -DLIBRARY_PATH="\"$toolchain/lib:$sysroot/usr/lib/arm-linux-gnueabi:$sysroot/lib/arm-linux-gnueabi\"" \
    "$top/scripts/armel-interpreter.c"
}

if [ "${TEV_ARMEL_EMULATION_WORLD:-}" != 1 ]; then
  scripts/build-armel.sh
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    exec unshare --user --map-root-user --mount env TEV_ARMEL_EMULATION_WORLD=1 "$0" "$@"
  fi
  if ! arm_registered; then
    echo "test-armel.sh: no user namespace can be made here, and binfmt_misc runs no ARM programs;" >&2
    echo "               the tests that start the service will fail." >&2
  fi
else
  write_interpreter
  # binfmt_misc takes the \x escapes of magic and mask as they are written.
  if ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
     ! printf '%s' ":tev-armel:M::$arm_magic:$arm_mask:$build/qemu-armel:P" >"$binfmt/register"; then
    echo "test-armel.sh: binfmt_misc could not be set up in a user namespace (Linux 6.7 or later needed);" >&2
    echo "               the tests that start the service will fail." >&2
  fi
fi

cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 300 "$@"
