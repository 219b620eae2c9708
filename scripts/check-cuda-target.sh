#!/usr/bin/env bash
# Builds the cuda target with nvcc and checks, on a machine without a GPU,
# that the module loads with every symbol resolved and imports as far as a
# machine without a CUDA driver allows.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/cuda-check}
export PATH="$PATH:/usr/local/cuda/bin"
command -v nvcc > /dev/null || { echo "nvcc not found: the CUDA toolkit is needed for the cuda target" >&2; exit 1; }
ZARN_BUILD_JOBS=${ZARN_BUILD_JOBS:-$(nproc)} bash "$here/scripts/dev-build.sh" "$build" cuda
PYTHONPATH="$build/pkg" python3 "$here/scripts/check_cuda_import.py"
