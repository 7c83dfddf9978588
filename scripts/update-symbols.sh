#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes debian/*.symbols anew from the shared libraries of a build (after
# a function was added to an installed header): symbols listed before keep
# their version, new ones get the version of debian/changelog.  The package
# build fails (dpkg-gensymbols -c4) on any symbol the file does not list.
#
#   scripts/update-symbols.sh [BUILD]      (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
version=$(dpkg-parsechangelog -S Version)
version=${version%-*}
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
while read -r package library; do
  dpkg-gensymbols -q -p"$package" -v"$version" -P"$empty" -I"debian/$package.symbols" \
    -e"$build/$library" -O"debian/$package.symbols"
done <<'LIBRARIES'
libobelcorefoundation0 platform/ObelCoreFoundation/libObelCoreFoundation.so.0
libtevlibrary0 platform/TevLibrary/libTevLibrary.so.0
libtevcommon0 src/Common/libTevCommon.so.0
LIBRARIES
git diff --stat -- debian/*.symbols
