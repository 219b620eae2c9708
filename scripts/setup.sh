#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs to build, run and test zarn on
# the cpu target. Safe to run again: each step runs only when it has work
# left, and a run with nothing to do says so in one line. A step's output is
# kept and shown in full only when the step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# System packages: LLVM 19 for Dr.Jit's CPU backend (15 and 16 crash on
# min/max, 14 is refused), Embree 3 and oneTBB for the OptiX stand-in and the
# kernel thread pool, ccache and ninja for builds.
packages="libllvm19 libembree-dev libtbb-dev ccache ninja-build cmake g++"
missing=""
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $packages 2> /dev/null || true)
for p in $packages; do
  grep -qxF "$p install ok installed" <<< "$installed" || missing="$missing $p"
done

# The Python packages at their pinned versions and whether the installed zarn
# was built from these sources (scripts/setup_state.py). PYTHONPATH is left
# out so that the check sees what pip installs into.
state=$(env -u PYTHONPATH python3 "$here/scripts/setup_state.py" check "$here")
python_state=$(sed -n 's/^python: //p' <<< "$state")
sources=$(sed -n 's/^sources: //p' <<< "$state")
zarn_state=$(sed -n 's/^zarn: //p' <<< "$state")

if [ -z "$missing" ] && [ "$python_state" = ok ] && [ "$zarn_state" = ok ]; then
  echo "zarn set-up: nothing to do (system packages present, Python packages at the pinned versions, zarn built from these sources)."
  exit 0
fi

echo "zarn set-up: 3 steps; the first run takes one to three minutes (mostly compiling zarn), later runs redo only what changed."

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# step LABEL COMMAND...: one line for the step; its output goes to a temp
# file that is printed in full, and the set-up stops, if the step fails.
step() {
  local label=$1 start=$SECONDS rc=0
  shift
  printf '%s ... ' "$label"
  "$@" > "$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "failed (exit $rc) after $(( SECONDS - start )) s"
    { echo "---- full output of: $label"; cat "$log"; echo "---- zarn set-up stopped: the step above failed"; } >&2
    exit "$rc"
  fi
  echo "done in $(( SECONDS - start )) s"
}

install_system_packages() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update && apt-get install -y $missing
}

pip_install() {
  python3 -m pip install --disable-pip-version-check --root-user-action=ignore "$@"
}

# The package itself; the build folder persists so that rebuilds are
# incremental, and ccache keeps cold rebuilds short.
build_zarn() {
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} pip_install --no-build-isolation "$here" &&
    env -u PYTHONPATH python3 "$here/scripts/setup_state.py" stamp "$here" "$sources"
}

if [ -n "$missing" ]; then
  step "[1/3] System packages: installing$missing with apt-get" install_system_packages
else
  echo "[1/3] System packages: present"
fi

if [ "$python_state" != ok ]; then
  step "[2/3] Python packages: installing from requirements-dev.txt ($python_state) with pip" \
    pip_install -r "$here/requirements-dev.txt"
else
  echo "[2/3] Python packages: at the pinned versions"
fi

# After new Python packages (drjit above all) zarn is built again even if its
# sources did not change.
if [ "$zarn_state" != ok ] || [ "$python_state" != ok ]; then
  [ "$zarn_state" = ok ] && zarn_state="new Python packages"
  step "[3/3] Compiling zarn with pip ($zarn_state)" build_zarn
else
  echo "[3/3] zarn: built from these sources"
fi
