#!/usr/bin/env bash
# Prints the device build's stripped sizes and needed libraries as the
# Markdown table of README.md ("Device build").  Run after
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
total=0
for file in sbin/Tev2UI "$libdir/libObelCoreFoundation.so.0" "$libdir/libTevLibrary.so.0" "$libdir/libTevCommon.so.0"; do
  size=$(stat -L -c %s "$prefix/$file")
  total=$((total + size))
  needed=$(arm-linux-gnueabi-readelf -d "$prefix/$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
  echo "| \`$(basename "$file")\` | $size | $needed |"
done
echo "| together | $total | |"
