#!/usr/bin/env bash
# Runs the test suite (or part of it) on a busy machine: stress-ng keeps
# every core spinning while ctest runs, RUNS times in a row (3), and the
# script fails on the first run with a failure. Extra arguments go to ctest.
#   tools/loaded-suite.sh                    the whole release suite, 3 runs
#   RUNS=10 tools/loaded-suite.sh -R InputX11
#   STRESS_CPUS=8 VOKRA_JOBS=4 tools/loaded-suite.sh
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PRESET=${PRESET:-release}
RUNS=${RUNS:-3}
command -v stress-ng >/dev/null || { echo "loaded-suite: stress-ng is missing (tools/setup.sh installs it)" >&2; exit 1; }
stress-ng --cpu "${STRESS_CPUS:-$(nproc)}" --timeout 0 --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
cd "$ROOT"
for ((i = 1; i <= RUNS; i++)); do
    echo "loaded-suite: run $i of $RUNS beside stress-ng --cpu ${STRESS_CPUS:-$(nproc)} (load $(cut -d' ' -f1 /proc/loadavg))"
    ctest --preset "$PRESET" -j "${VOKRA_JOBS:-4}" "$@"
done
echo "loaded-suite: $RUNS runs, no failure"
