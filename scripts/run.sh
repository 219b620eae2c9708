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
  test) exec python3 -m pytest -q tests ;;
  *) echo "usage: scripts/run.sh example|test" >&2; exit 2 ;;
esac
