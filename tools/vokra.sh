#!/usr/bin/env bash
# Sets everything up, builds vokra and runs it with the given arguments.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS=$("$ROOT/tools/setup.sh" | tail -1)
cd "$ROOT"
cmake --preset release -DVOKRA_DEPS="$DEPS" >/dev/null
cmake --build --preset release --target vokra -j "${VOKRA_JOBS:-$(nproc)}" >&2
exec "$ROOT/build/release/vokra" "$@"
