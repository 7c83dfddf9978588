#!/bin/sh
# Installs the build into a fresh prefix and builds C programs against the
# installed database client the way the device's other programs do: with
# pkg-config only, and with find_package(TevCommon); then runs them.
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
            lib/systemd/system/tev2ui.service; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
# No private header, nothing of the tests.
extra=$(find "$prefix/include" -name '*Private*' -o -name 'PanelIO.h' -o -name 'Tev2UI.h')
[ -z "$extra" ] || fail "private headers installed: $extra"
[ ! -e "$prefix/sbin/Tev2UI-sim" ] || fail "the simulator build was installed"
grep -q "^ExecStart=$prefix/sbin/Tev2UI\$" "$prefix/lib/systemd/system/tev2ui.service" ||
  fail "the unit does not start the installed service"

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
echo "installed, and C programs built and ran against it"
