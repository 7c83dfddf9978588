#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared libraries export exactly the functions and data their Debian
# symbols files list (what the installed headers declare), nothing of the
# client's internals, and the device executable exports nothing of ours.
#
#   check-exports.sh NM SOURCE OBELCOREFOUNDATION TEVLIBRARY TEVCOMMON TEV2UI
#
# A difference is printed as a diff: "+" exported but not listed (a new
# function: add it to the header and the symbols file, scripts/update-symbols.sh),
# "-" listed but no longer exported (a lost one: the soname's promise broken).
set -eu
nm=$1 source=$2
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/tev-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

# AddressSanitizer adds an __odr_asan.NAME beside each exported variable.
exported() {
  "$nm" -D --defined-only "$1" | awk '{ print $NF }' | sed 's/@.*//' | grep -v '^__odr_asan\.' | sort -u
}
listed() { sed -n 's/^ \([^ @]*\)@Base .*/\1/p' "$1" | sort -u; }

status=0
compare() {
  library=$1 symbols=$2
  exported "$library" >"$work/exported"
  listed "$symbols" >"$work/listed"
  [ -s "$work/listed" ] || { echo "check-exports: $symbols lists nothing" >&2; status=1; return; }
  if ! diff -u "$work/listed" "$work/exported" >"$work/diff"; then
    echo "check-exports: $(basename "$library") does not export what $(basename "$symbols") lists:" >&2
    tail -n +3 "$work/diff" | grep '^[-+]' >&2
    status=1
  fi
}
compare "$1" "$source/debian/libobelcorefoundation0.symbols"
compare "$2" "$source/debian/libtevlibrary0.symbols"
compare "$3" "$source/debian/libtevcommon0.symbols"

# The executable: only what the C library's copy relocations put there
# (stdout, stderr, ...), each with its version.
ours=$("$nm" -D --defined-only "$4" | awk '{ print $NF }' | grep -v '@' || true)
if [ -n "$ours" ]; then
  echo "check-exports: $(basename "$4") exports symbols of its own:" >&2
  echo "$ours" >&2
  status=1
fi
exit $status
