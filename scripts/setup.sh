#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages of the named groups (and any package named
# as an argument) that are missing; no argument: the test group, which
# holds everything.
#
#   scripts/setup.sh [GROUP | PACKAGE]...      install what is missing
#   scripts/setup.sh --list GROUP...            print the packages, one a line
#
# Each command takes its own group: scripts/run.sh the demo,
# scripts/build-deb.sh deb, scripts/build-armel.sh armel, scripts/test.sh
# test.  A group lists its own packages and the groups it includes
# (includes); scripts/check-setup-groups.sh checks in a clean
# Debian 12 tree that each group alone is enough for its command.
set -euo pipefail

# What every build of the project needs: the compiler, CMake and the
# libraries the libraries link.
group_build=(build-essential cmake pkg-config libhiredis-dev libssl-dev libcrypt-dev libmosquitto-dev)

# scripts/run.sh: Tev2UI-sim, panel_view and panel_web built, a Redis
# server, and the private namespace (unshare, nsenter, setpriv; ip).
group_demo=(redis-server libcpp-httplib-dev util-linux iproute2)

# scripts/build-deb.sh: debhelper's build of debian/ and lintian; git
# copies the checkout; the armel packages add crossbuild-essential-armel.
group_deb=(debhelper dpkg-dev lintian git libcpp-httplib-dev)

# scripts/build-armel.sh, scripts/test-armel.sh: Debian's cross compiler
# and qemu-arm; googletest's source is built for the device's sysroot,
# and the tests start this machine's redis-server.
group_armel=(gcc-arm-linux-gnueabi g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user
             googletest redis-server)

# scripts/test.sh: the suite, its sanitizer build (clang's runtime for the
# fuzz targets), the demo and browser tests, the container test, the
# benchmarks' libraries, and the deb and armel parts of the suite.
group_test=(googletest libgtest-dev libgmock-dev libbenchmark-dev tmux valgrind strace clang
            libclang-rt-14-dev chromium chromium-driver python3-selenium systemd-container groff-base)

# The fleet's tests and bench/tevfleet.sh: a real broker and its clients
# (tevfleet itself builds with libmosquitto-dev, in the build group).
group_fleet=(mosquitto mosquitto-clients)

declare -A includes=(
  [demo]="build"
  [deb]="build"
  [armel]="build"
  [test]="demo deb armel fleet"
)

is_group() { declare -p "group_$1" >/dev/null 2>&1; }

# Prints the packages of a group and of the groups it includes.
packages_of() { # group
  local -n own="group_$1"
  local included
  for included in ${includes[$1]:-}; do packages_of "$included"; done
  printf '%s\n' "${own[@]}"
}

list=0
[ "${1:-}" != --list ] || { list=1; shift; }
[ $# -gt 0 ] || set -- test

packages=()
for argument in "$@"; do
  if [[ "$argument" =~ ^[a-z]+$ ]] && is_group "$argument"; then
    mapfile -t -O "${#packages[@]}" packages < <(packages_of "$argument")
  elif [ "$list" = 1 ]; then
    echo "setup.sh: no group $argument" >&2
    exit 2
  else
    packages+=("$argument")
  fi
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
