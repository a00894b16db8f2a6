#!/usr/bin/env bash
# Configures and builds the release server (-O2, no sanitizers, no tests) into build-release/.
# Extra arguments go to cmake's configure step, e.g. -DVELMORA_WIDGETS=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE=OFF -DVELMORA_TESTS=OFF \
  "$@" >/dev/null
cmake --build build-release -j"$(nproc)" --target velmora-smtp make_user_directory \
  example_user_directory
