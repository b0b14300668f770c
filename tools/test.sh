#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite, with a bounded
# run of the fuzz targets (tools/fuzz.sh) before the tests.
#   tools/test.sh            release build
#   tools/test.sh debug      with AddressSanitizer and UBSan
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PRESET=${1:-release}
DEPS=$("$ROOT/tools/setup.sh" | tail -1)
cd "$ROOT"
# A new include line up the floors of src/ fails the run before the build.
/usr/bin/python3 tools/include_layers.py --check
cmake --preset "$PRESET" -DVOKRA_DEPS="$DEPS" >/dev/null
cmake --build --preset "$PRESET" -j "${VOKRA_JOBS:-$(nproc)}"
# Packagers build without the tests: that configuration must stay valid. It
# is only configured here; its compiles are those of the build above.
notests=$(mktemp -d "${TMPDIR:-/tmp}/vokra-notests.XXXXXX")
cmake -S "$ROOT" -B "$notests" -G Ninja -DVOKRA_DEPS="$DEPS" -DVOKRA_BUILD_TESTS=OFF >/dev/null
rm -rf "$notests"
VOKRA_DEPS="$DEPS" "$ROOT/tools/fuzz.sh"
# Most tests wait on real time (sound played into the test daemon, windows,
# programs starting up), not on a CPU: twice as many as there are CPUs keep
# the CPUs busy, and at least eight: each page test takes two of them, and
# with four on a two-CPU machine they waited for the rest and then ran two
# at a time with both CPUs half idle. VOKRA_TEST_JOBS sets the number. The
# run ends with the list of skipped cases (tools/test_skips.py); set-up has
# installed and written everything the tests use, so a skip for want of it
# fails the run.
jobs=$((2 * ${VOKRA_JOBS:-$(nproc)}))
((jobs >= 8)) || jobs=8
VOKRA_TEST_STRICT_SKIPS=1 ctest --preset "$PRESET" -j "${VOKRA_TEST_JOBS:-$jobs}"
