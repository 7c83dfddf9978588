#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the device build's stripped sizes and needed libraries as the
# Markdown table of docs/device-build.md.  Run after
# scripts/build-armel.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TEV_ARMEL_BUILD_DIR:-$PWD/build-armel}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
pc=$(find "$prefix" -name tevcommon.pc)
libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$pc")

echo "| file (armel, stripped) | bytes | NEEDED |"
echo "|---|---:|---|"
# row FILE NOTE: one line of the table; leaves the file's size in $size.
row() {
  size=$(stat -L -c %s "$prefix/$1")
  needed=$(arm-linux-gnueabi-readelf -d "$prefix/$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
  echo "| \`$(basename "$1")\`$2 | $size | $needed |"
}
total=0
for file in sbin/Tev2UI "$libdir/libObelCoreFoundation.so.0" "$libdir/libTevLibrary.so.0" "$libdir/libTevCommon.so.0"; do
  row "$file" ""
  total=$((total + size))
done
echo "| together | $total | |"
# The support tool is installed too, but is no part of the running service.
row sbin/tevdb " (support tool, not in the total)"
