#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang-19) and runs each one for
# a bounded time over its committed seed corpus; new inputs go to a scratch
# folder, so the tree stays unchanged.
#   tools/fuzz.sh            each target for VOKRA_FUZZ_SECONDS (default 30)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_PER_TARGET=${VOKRA_FUZZ_SECONDS:-30}
DEPS=${VOKRA_DEPS:-$("$ROOT/tools/setup.sh" | tail -1)}
cd "$ROOT"
cmake --preset fuzz -DVOKRA_DEPS="$DEPS" >/dev/null
cmake --build --preset fuzz -j "${VOKRA_JOBS:-$(nproc)}"
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
for target in build/fuzz/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  mkdir -p "$SCRATCH/$name"
  "$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 -timeout=10 \
    "$SCRATCH/$name" "fuzz/corpus/$name"
done
