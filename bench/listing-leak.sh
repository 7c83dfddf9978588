#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A guest's key listing, with a pattern guessing at a hidden session ID:
# the server's time per KEYS (INFO commandstats) and the caller's, for the
# pattern sent as given and for the library's listing, with a wrong and a
# right guess, over 1,000 hidden session keys in a private redis-server.
#
#   bench/listing-leak.sh [BUILD-DIR] [CALLS-PER-CASE]
#
# Not run in CI: the figures are times on this machine.
set -eu
build=${1:-build}
calls=${2:-2000}
cmake --build "$build" --target ListingLeak -j4 >/dev/null
"$build/bench/ListingLeak" "$calls"
