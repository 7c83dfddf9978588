#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the amd64 packages twice, from copies of the checkout in two
# folders of different names and depths, without the compiler cache, and
# compares the packages byte for byte: the same source must give the same
# .debs wherever it is built.  Prints the packages that differ (with
# diffoscope's report where it is installed) and exits 1 if any does.
#
#   scripts/check-reproducible.sh        (two package builds: a few minutes)
#
# Not in the test suite, which it would make minutes slower.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/tev-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
first=$work/a
second=$work/another/folder/b

for dir in "$first" "$second"; do
  TEV_DEB_DIR=$dir TEV_DEB_CCACHE=0 scripts/build-deb.sh amd64 >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; echo "check-reproducible: the build in $dir failed" >&2; exit 1; }
done

status=0 count=0
for deb in "$first"/amd64/*.deb; do
  name=$(basename "$deb")
  count=$((count + 1))
  if [ ! -f "$second/amd64/$name" ]; then
    echo "only in the first build: $name"; status=1
  elif ! cmp -s "$deb" "$second/amd64/$name"; then
    echo "differs: $name"; status=1
    if command -v diffoscope >/dev/null; then diffoscope "$deb" "$second/amd64/$name" | head -n 60 || true; fi
  fi
done
[ "$count" -gt 0 ] || { echo "check-reproducible: no package was built" >&2; exit 1; }
[ "$status" -eq 0 ] && echo "check-reproducible: the $count packages of both builds are identical"
exit $status
