#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs to build, run and test zarn on
# the cpu target; safe to run again (it skips what is already there).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# System packages: LLVM 19 for Dr.Jit's CPU backend (15 and 16 crash on
# min/max, 14 is refused), Embree 3 and oneTBB for the OptiX stand-in and the
# kernel thread pool, ccache and ninja for builds.
packages="libllvm19 libembree-dev libtbb-dev ccache ninja-build cmake g++"
missing=""
for p in $packages; do
  dpkg -s "$p" > /dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq $missing > /dev/null
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore -r "$here/requirements-dev.txt"

# The package itself; the build folder persists so that rebuilds are
# incremental, and ccache keeps cold rebuilds short.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation "$here"
