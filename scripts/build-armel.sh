#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the service, its libraries and the test suite for the device
# (armel: ARMv5TE, ARM926EJ-S) into build-armel/, installing what is missing.
# Extra arguments go to cmake (e.g. -DTEV_BUILD_TESTS=OFF).
#
#   scripts/build-armel.sh
#   cmake --install build-armel --prefix /usr --strip   # with DESTDIR=... for an image
#
# The armel libraries the build needs (hiredis, OpenSSL, libcrypt, libmosquitto) are not
# installed through multiarch, where they would have to match the host's
# versions of the same packages exactly: their packages are downloaded and
# unpacked into build-armel/sysroot.  GoogleTest is built there from
# /usr/src/googletest with the cross compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${TEV_ARMEL_BUILD_DIR:-$top/build-armel}
sysroot=$build/sysroot
triplet=arm-linux-gnueabi
sysroot_packages=(libhiredis-dev libhiredis0.14 libssl-dev libssl3 libcrypt-dev libcrypt1
                  libmosquitto-dev libmosquitto1 libcjson1)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The armel packages' versions as apt offers them now; a change makes the
# sysroot anew.
armel_versions() {
  local package version
  for package in "${sysroot_packages[@]}"; do
    version=$(apt-cache policy "$package:armel" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    [ -n "$version" ] && [ "$version" != "(none)" ] || return 1
    echo "$package=$version"
  done
}

make_sysroot() {
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
  fi
  local versions
  if ! versions=$(armel_versions); then
    $SUDO apt-get update -qq
    versions=$(armel_versions)
  fi
  if [ -f "$sysroot/.packages" ] && [ "$(cat "$sysroot/.packages")" = "$versions" ]; then
    return
  fi
  echo "Unpacking the armel libraries into $sysroot"
  rm -rf "$sysroot" "$build/debs"
  mkdir -p "$sysroot" "$build/debs"
  local pin pins=()
  for pin in $versions; do pins+=("${pin%%=*}:armel=${pin#*=}"); done
  if ! (cd "$build/debs" && apt-get download -qq "${pins[@]}" 2>"$build/download.log"); then
    cat "$build/download.log" >&2
    exit 1
  fi
  local deb
  for deb in "$build"/debs/*.deb; do dpkg -x "$deb" "$sysroot"; done
  # Absolute links (libcrypt.so -> /lib/...) point into the sysroot instead.
  local link target
  while IFS= read -r link; do
    target=$(readlink "$link")
    case "$target" in /*) ln -sfn "$sysroot$target" "$link" ;; esac
  done < <(find "$sysroot" -type l)
  rm -rf "$build/debs"
  echo "$versions" >"$sysroot/.packages"
}

# GoogleTest, cross-built from the host's sources into the sysroot, where
# find_package(GTest) of the cross-build finds it.
make_googletest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  if [ -f "$sysroot/.googletest" ] && [ "$(cat "$sysroot/.googletest")" = "$version" ]; then
    return
  fi
  echo "Cross-building GoogleTest $version"
  cmake -S /usr/src/googletest -B "$build/googletest" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armel.cmake" -DTEV_ARMEL_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" >/dev/null
  cmake --build "$build/googletest" -j"$(nproc)" >/dev/null
  DESTDIR="$sysroot" cmake --install "$build/googletest" >/dev/null
  echo "$version" >"$sysroot/.googletest"
}

scripts/setup.sh armel
make_sysroot
make_googletest

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armel.cmake" \
  -DTEV_ARMEL_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=MinSizeRel -DTEV_BUILD_BENCH=OFF -DTEV_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
