#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite; then the
# same suite cross-built for the device and run under emulation
# (scripts/test-armel.sh; TEV_ARMEL=0 leaves that out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
(cd build && ctest -j"$(nproc)" --output-on-failure --timeout 300)
if [ "${TEV_ARMEL:-1}" != 0 ]; then
  scripts/test-armel.sh
fi
