#!/usr/bin/env bash
# Configures (once) and builds into ./build with two jobs; ccache keeps rebuilds cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${TARVIK_BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
fi
cmake --build "$BUILD_DIR" -j"${TARVIK_JOBS:-2}" "$@"
