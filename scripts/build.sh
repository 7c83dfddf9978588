#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds the project into build/ (extra arguments go to cmake;
# warnings are errors only with -DTEV_WERROR=ON, as scripts/test.sh builds).
# The tests and benchmarks are built even where scripts/run.sh made the
# tree without them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEV_WERROR=OFF -DTEV_BUILD_TESTS=ON -DTEV_BUILD_BENCH=ON "$@" >/dev/null
cmake --build build -j"$(nproc)"
