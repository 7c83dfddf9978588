#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (debian/) for amd64 and, with Debian's cross
# toolchain, for armel, installing what is missing, then runs lintian on
# every package.  Each architecture builds from a copy of the checkout (its
# files as they are now, without the build folders) in build-deb/ARCH/,
# where the packages end up.
#
#   scripts/build-deb.sh [--check] [amd64] [armel]    (no architecture: both)
#   apt install ./build-deb/amd64/tev2ui-sim_*_amd64.deb       (a PC: the simulated device)
#   apt install ./build-deb/armel/tev2ui_*_armel.deb           (the device)
# docs/packaging.md: which architecture builds which package.
#
# --check runs the test suite in the amd64 package build (the cross build
# cannot run it); without it both build with the nocheck profile.
#
# The armel build takes its libraries through multiarch (libssl-dev:armel,
# ...), which must have the same versions as the host's packages of the
# same name (dpkg refuses two versions of one Multi-Arch: same package).
# Where the host's and the armel versions differ, both would have to be
# installed at the newest version apt has for both, which changes the build
# machine's own packages (libssl3, libc6, ...): the script says which and
# stops, unless TEV_DEB_HOST_UPGRADE=1 allows it.  Installing only the
# armel packages that match the host's versions changes nothing of the host.
#
# TEV_DEB_DIR: where the packages go (build-deb/); TEV_DEB_JOBS: parallel
# jobs (2); TEV_DEB_CCACHE=0: no compiler cache (scripts/check-reproducible.sh,
# which must see what each build makes itself).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out=${TEV_DEB_DIR:-$top/build-deb}

check=0 architectures=()
for argument in "$@"; do
  case $argument in
    --check) check=1 ;;
    amd64 | armel) architectures+=("$argument") ;;
    *) echo "usage: scripts/build-deb.sh [--check] [amd64] [armel]" >&2; exit 2 ;;
  esac
done
[ ${#architectures[@]} -gt 0 ] || architectures=(amd64 armel)
[ "$(dpkg --print-architecture)" = amd64 ] || { echo "build-deb.sh: for an amd64 build machine" >&2; exit 1; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The armel build dependencies of debian/control that are not build tools:
# the libraries the build links, each with the library it brings, and
# pkgconf, whose armel package gives the arm-linux-gnueabi-pkg-config that
# finds them; libc6 keeps apt from taking a newer host libc6 than armel has.
multiarch_packages=(libhiredis-dev libhiredis0.14 libssl-dev libssl3 libcrypt-dev libcrypt1
                    libmosquitto-dev libmosquitto1 libcjson1 pkgconf libc6)

versions_of() { apt-cache madison "$1" | awk -v arch="$2" '$0 ~ " " arch " Packages$" { print $3 }'; }

# "name:armel=version" for each package, plus "name=version" where the
# host's package must move to that version.
multiarch_pins() {
  local package installed candidate chosen
  for package in "${multiarch_packages[@]}"; do
    installed=$(dpkg-query -W -f='${Status} ${Version}' "$package:amd64" 2>/dev/null |
                sed -n 's/^install ok installed //p')
    chosen=""
    if [ -n "$installed" ] && versions_of "$package:armel" armel | grep -qxF -- "$installed"; then
      chosen=$installed
    else
      for candidate in $(versions_of "$package:armel" armel | sort -rV); do
        if versions_of "$package" amd64 | grep -qxF -- "$candidate"; then chosen=$candidate; break; fi
      done
    fi
    [ -n "$chosen" ] || { echo "build-deb.sh: no version of $package for both amd64 and armel" >&2; return 1; }
    echo "$package:armel=$chosen"
    if [ -n "$installed" ] && [ "$installed" != "$chosen" ]; then echo "$package=$chosen"; fi
  done
}

setup_armel() {
  scripts/setup.sh deb crossbuild-essential-armel
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
    $SUDO apt-get update -qq
  fi
  local pins pin missing=() host_changes=()
  pins=$(multiarch_pins) || { $SUDO apt-get update -qq; pins=$(multiarch_pins); }
  for pin in $pins; do
    [ "$(dpkg-query -W -f='${Status} ${Version}' "${pin%=*}" 2>/dev/null)" = "install ok installed ${pin#*=}" ] ||
      missing+=("$pin")
    [[ "${pin%%=*}" = *:armel ]] || host_changes+=("$pin")
  done
  if [ ${#host_changes[@]} -gt 0 ] && [ "${TEV_DEB_HOST_UPGRADE:-0}" != 1 ]; then
    cat >&2 <<MESSAGE
build-deb.sh: the armel build would change this machine's own packages:
  ${host_changes[*]}
Multiarch installs an armel library only at the version of the host's
package of the same name, and apt has no common version but that one.
Run again with TEV_DEB_HOST_UPGRADE=1 to allow it (after an apt upgrade
of the host the versions usually match and nothing of the host changes).
MESSAGE
    exit 1
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The checkout's files as they are, committed or not, ignored ones left out.
copy_source() {
  local dest=$1
  rm -rf "$dest"
  mkdir -p "$dest"
  git ls-files -z --cached --others --exclude-standard |
    (while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done) |
    tar --null -T - -cf - | tar -xf - -C "$dest"
}

scripts/setup.sh deb
[ "$check" -eq 0 ] || scripts/setup.sh test # the suite in the package build
version=$(dpkg-parsechangelog -S Version)
for arch in "${architectures[@]}"; do
  [ "$arch" = armel ] && setup_armel
  dir=$out/$arch
  rm -f "$dir"/*.deb "$dir"/*.changes "$dir"/*.buildinfo "$dir"/*.dsc "$dir"/*.tar.*
  copy_source "$dir/tev2ui-$version"
  options=(-us -uc)
  profiles=() build_options="parallel=${TEV_DEB_JOBS:-2}"
  if [ "$arch" = armel ]; then
    options+=(-b -a armel) profiles=(cross nocheck)
  elif [ "$check" -eq 0 ]; then
    profiles=(nocheck)
  fi
  if [ ${#profiles[@]} -gt 0 ]; then
    options+=("-P$(IFS=,; echo "${profiles[*]}")")
    [[ " ${profiles[*]} " = *" nocheck "* ]] && build_options="$build_options nocheck"
  fi
  # The compiler cache, where the build machine keeps it (debhelper gives
  # the build a HOME of its own).
  launcher=()
  if [ "${TEV_DEB_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    launcher=(CCACHE_DIR="$(ccache -k cache_dir)" CCACHE_BASEDIR="$dir"
              CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  echo "Building the $arch packages in $dir"
  start=$(date +%s)
  if ! (cd "$dir/tev2ui-$version" &&
        env "${launcher[@]}" DEB_BUILD_OPTIONS="$build_options" dpkg-buildpackage "${options[@]}" \
          >"$dir/build.log" 2>&1); then
    tail -n 40 "$dir/build.log" >&2
    echo "build-deb.sh: the $arch build failed; the whole log is $dir/build.log" >&2
    exit 1
  fi
  echo "Built in $(($(date +%s) - start)) s:"
  (cd "$dir" && ls -l ./*.deb)
  rm -rf "$dir/tev2ui-$version"
  changes=("$dir"/tev2ui_"${version}"_"$arch".changes)
  # lintian warns when run as root: as root it runs as "nobody" where
  # that account can read the packages.
  as_user=()
  if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 &&
     runuser -u nobody -- test -r "${changes[0]}" 2>/dev/null; then
    as_user=(runuser -u nobody -- env HOME=/tmp TMPDIR=/tmp)
  fi
  echo "lintian:"
  "${as_user[@]}" lintian --fail-on error "${changes[@]}" | tee "$dir/lintian.txt" ||
    { echo "build-deb.sh: lintian found errors in the $arch packages" >&2; exit 1; }
  [ -s "$dir/lintian.txt" ] || echo "  (nothing to report)"
done
