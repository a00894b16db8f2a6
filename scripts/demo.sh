#!/usr/bin/env bash
# Sets up, builds and runs the server headless on the demo program folder, on 127.0.0.1:2525.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the release server: the tests and the sanitizer build are not needed to run it.
scripts/build-release.sh
# The server writes logs, spool files and its state into its program folder: run it on a copy,
# so the repository stays clean. Delete build/demo for a fresh start.
mkdir -p build
if [ ! -d build/demo ]; then
  cp -r demo build/demo
fi
mkdir -p build/demo/SPOOL.DIR build/run
exec build-release/velmora-smtp --headless --program-folder "$PWD/build/demo" --listen 127.0.0.1 \
  --port 2525 --run-folder "$PWD/build/run" --windows-folder "$PWD/build/demo/windows" "$@"
