#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs, and any named as
# arguments, if one is missing.
set -euo pipefail

packages=(build-essential cmake pkg-config libhiredis-dev libssl-dev libcrypt-dev
          redis-server googletest libgtest-dev libgmock-dev libbenchmark-dev
          util-linux iproute2 tmux valgrind strace clang libclang-rt-14-dev
          libcpp-httplib-dev chromium chromium-driver python3-selenium systemd-container
          groff-base debhelper lintian
          # fleet: tevfleet's MQTT library, the broker and clients its tests
          # start (tests/fleet, bench/fleet.sh)
          libmosquitto-dev mosquitto mosquitto-clients
          "$@")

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
