#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ with clang and runs each for a short while (30 s, or
# the first argument) on a copy of its seed corpus, so the repository stays clean. Fails on the
# first finding; the crashing input is left in build-fuzz/fuzz-smoke/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
  -DVELMORA_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz -j"$(nproc)"
work=build-fuzz/fuzz-smoke
for source in fuzz/fuzz_*.cpp; do
  target="$(basename "$source" .cpp)"
  rm -rf "${work:?}/$target"
  mkdir -p "$work/$target"
  cp -r "fuzz/corpus/$target" "$work/$target/corpus"
  echo "fuzz-smoke: $target for ${seconds} s"
  (cd "$work/$target" && "../../fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
     corpus 2>log.txt) || { tail -n 40 "$work/$target/log.txt"; echo "fuzz-smoke: $target FAILED"; exit 1; }
  grep -E "^stat::number_of_executed_units" "$work/$target/log.txt" | sed "s/^/fuzz-smoke: $target /"
done
echo "fuzz-smoke: all targets passed"
