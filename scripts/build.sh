#!/usr/bin/env bash
# Configures and builds everything into build/ (sanitizers on: one configuration for all uses).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build -j"$(nproc)"
