#!/usr/bin/env bash
# The two entry points of the README:
#   bash scripts/run.sh example   set up, then run the main example
#   bash scripts/run.sh test      set up, then run the test suite
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-example}
bash "$here/scripts/setup.sh"
cd "$here"
case "$what" in
  example) exec python3 examples/quickstart.py ;;
  # One worker per core (pytest-xdist): one process leaves most cores idle,
  # above all while a fresh machine compiles Dr.Jit's kernels (its kernel
  # cache starts empty). worksteal hands each worker a contiguous run of the
  # tests in collection order, so a file's tests mostly stay in one process,
  # and moves the tail of a busy worker's queue to an idle one.
  test) exec python3 -m pytest -q -n auto --dist worksteal tests ;;
  *) echo "usage: scripts/run.sh example|test" >&2; exit 2 ;;
esac
