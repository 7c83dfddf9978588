#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs the whole test suite; then
# runs it once more built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), gives every fuzz target a short run over its corpus, and
# runs the suite cross-built for the device under emulation
# (scripts/test-armel.sh; TEV_ARMEL=0 leaves that out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh -DTEV_WERROR=ON
(cd build && ctest -j"$(nproc)" --output-on-failure --timeout 300)

# Tests that cannot run under the sanitizers carry the label no-sanitizer.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEV_SANITIZE=address,undefined \
  -DTEV_BUILD_BENCH=OFF -DTEV_WERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ctest -j"$(nproc)" --output-on-failure --timeout 300 -LE no-sanitizer)

fuzz/run.sh 20

if [ "${TEV_ARMEL:-1}" != 0 ]; then
  scripts/test-armel.sh
fi
