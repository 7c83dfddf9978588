#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and builds C programs against the
# installed database client the way the device's other programs do: with
# pkg-config only, and with find_package(TevCommon); then runs them, one of
# them (passwords, digests, OpenSSL errors) against a Redis of its own in a
# private namespace.  Exits 77 (skipped) when no namespace can be made.
#
#   check-install.sh BUILD SOURCE CC "CFLAGS" "LDFLAGS" LIBDIR [CMAKE-ARGS ... --] [RUNNER ...]
#
# LDFLAGS may name where the libraries that the installed ones need lie
# (-Wl,-rpath-link,... for a cross build); CMAKE-ARGS configure the
# find_package consumer (a toolchain file for a cross build); RUNNER runs
# a program built for another CPU (an emulator).
set -eu
build=$1 source=$2 cc=$3 cflags=$4 ldflags=$5 libdir=$6
shift 6
cmake_args=""
if [ "$#" -gt 0 ] && [ "$1" = "--cmake" ]; then
  shift
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do cmake_args="$cmake_args $1"; shift; done
  [ "$#" -gt 0 ] && shift
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tev-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "check-install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install failed"; }

# What the device image gets.
for file in sbin/Tev2UI sbin/tevdb \
            "$libdir/libObelCoreFoundation.so.0" "$libdir/libTevLibrary.so.0" "$libdir/libTevCommon.so.0" \
            include/Common/Database.h include/TevLibrary/TevLibrary.h \
            include/ObelCoreFoundation/ObelCoreFoundation.h \
            "$libdir/pkgconfig/tevcommon.pc" "$libdir/cmake/TevCommon/TevCommonConfig.cmake" \
            lib/systemd/system/tev2ui.service share/man/man8/Tev2UI.8 share/man/man8/tevdb.8 \
            lib/systemd/system/redis-server.service.d/tev.conf lib/sysusers.d/tevdb.conf \
            libexec/tev2ui/tev2ui-restart-delay etc/default/tev2ui; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
# No private header, nothing of the tests.
extra=$(find "$prefix/include" -name '*Private*' -o -name 'PanelIO.h' -o -name 'Tev2UI.h')
[ -z "$extra" ] || fail "private headers installed: $extra"
for sim in sbin/Tev2UI-sim bin/Tev2UI-sim; do
  [ ! -e "$prefix/$sim" ] || fail "the simulator build was installed: $sim"
done
[ ! -e "$prefix/lib/systemd/system/tev2ui-sim.service" ] || fail "the simulated device's unit was installed"
unit=$prefix/lib/systemd/system/tev2ui.service
grep -qF "ExecStart=$prefix/sbin/Tev2UI \$TEV2UI_OPTIONS" "$unit" ||
  fail "the unit does not start the installed service with the operator's options"
for command in "ExecStartPre=-$prefix/libexec/tev2ui/tev2ui-restart-delay start" \
               "ExecStopPost=-$prefix/libexec/tev2ui/tev2ui-restart-delay stopped"; do
  grep -qxF "$command" "$unit" || fail "the unit does not run the installed delay: $command"
done
[ -x "$prefix/libexec/tev2ui/tev2ui-restart-delay" ] || fail "tev2ui-restart-delay is not executable"

run() {
  output=$("$@") || fail "$1 failed"
  [ "$output" = ok ] || fail "$1 printed: $output"
}

# The installed tool finds the libraries installed with it by its own run path.
version=$("$@" "$prefix/sbin/tevdb" --version) || fail "the installed tevdb did not run"
case $version in "tevdb "*) ;; *) fail "tevdb --version printed: $version" ;; esac

# The programs find the installed libraries through an RPATH (not a
# RUNPATH, which would not serve the libraries' own dependencies), where on
# the device they lie in the system's library folder.
rpath="-Wl,--disable-new-dtags,-rpath,$prefix/$libdir"

# pkg-config only, as the device's C programs build.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs tevcommon) || fail "pkg-config does not know tevcommon"
# shellcheck disable=SC2086
$cc $cflags -std=c11 -Wall -Wextra -Werror "$source/tests/c/headers.c" -o "$work/with-pkg-config" $flags \
  $ldflags "$rpath" || fail "the C program did not build with pkg-config"
run "$@" "$work/with-pkg-config"

# find_package(TevCommon).
# shellcheck disable=SC2086
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DTevCommon_DIR="$prefix/$libdir/cmake/TevCommon" -DHEADERS_C="$source/tests/c/headers.c" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags -Wl,--disable-new-dtags" \
  $cmake_args >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "find_package(TevCommon) failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "the CMake consumer did not build"; }
run "$@" "$work/consumer/consumer"

# Passwords, digests and OpenSSL errors from a C program: the installed
# libraries load libcrypto and libcrypt themselves when first called (the
# program links neither).  The program wants a Redis at the service's
# first endpoint, which a private mount and network namespace gives it
# (root): a fresh /run there, so the machine's own server is not reached.
# /tmp stays as it is: a build tree there (the emulator and the device's
# libraries of a cross build) must stay in sight.
# shellcheck disable=SC2086
$cc $cflags -std=c11 -Wall -Wextra -Werror "$source/tests/c/passwords.c" -o "$work/passwords" $flags \
  $ldflags "$rpath" || fail "the password program did not build with pkg-config"
if ! unshare -mn true 2>/dev/null; then
  echo "installed, and C programs built and ran against it; passwords not checked (no private namespace: root needed)"
  exit 77
fi
# shellcheck disable=SC2016 # expanded by the inner shell
output=$(unshare -mn --propagation private sh -c '
  mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/redis || exit 1
  redis-server --unixsocket /run/redis/redis-server.sock --port 0 --dir /run/redis --save "" \
    --appendonly no --loglevel warning >/dev/null &
  redis=$!
  for _ in $(seq 100); do [ -S /run/redis/redis-server.sock ] && break; sleep 0.05; done
  "$@"; status=$?
  kill "$redis"; wait "$redis"
  exit $status' sh "$@" "$work/passwords") || fail "the password program failed: $output"
expected="random bytes: 16
SHA-256 digest: 32 bytes
OpenSSL error: OpenSSL error / 0 / error:00000000:lib(0)::reason(0)
kDatabasePasswordMethodSHA256: crypt value 32 bytes, old false, new true
kDatabasePasswordMethodCrypt: crypt value 13 bytes, old false, new true
kDatabasePasswordMethodCryptMd5: crypt value 34 bytes, old false, new true"
[ "$output" = "$expected" ] || fail "the password program printed:
$output
instead of:
$expected"
echo "installed, and C programs built and ran against it, passwords included"
