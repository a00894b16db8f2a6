#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests and the integration tests on the real binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd build
../scripts/check-layers.sh && ctest --output-on-failure -j"$(nproc)" && ../scripts/fuzz-smoke.sh
