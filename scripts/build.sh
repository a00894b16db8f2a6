#!/usr/bin/env bash
# Configures and builds everything into build/ with the sanitizers on: the build the tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build -j"$(nproc)"
