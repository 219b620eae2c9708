#!/usr/bin/env bash
# Incremental developer build into its own folder, without pip:
#   scripts/dev-build.sh BUILD_DIR [cpu|cuda]
# then run tests with PYTHONPATH=BUILD_DIR/pkg (cpu target).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: dev-build.sh BUILD_DIR [cpu|cuda]}
mkdir -p "$build"
target=${2:-cpu}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TARGET="$target" \
      -DPython_EXECUTABLE="$(command -v python3)" > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --parallel "${ZARN_BUILD_JOBS:-$(nproc)}"
cmake --install "$build" --prefix "$build/pkg" > /dev/null
cp "$here"/python/zarn/*.py "$build/pkg/zarn/"
