#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time
# over a copy of its seeds (the committed ones stay as they are). Exits
# non-zero when a target finds a fault; the input that found it is kept and
# its path printed.
#   tools/fuzz.sh                  every target, VOKRA_FUZZ_SECONDS (45) in all,
#                                  split evenly between them, as many
#                                  side by side as there are CPUs
#   tools/fuzz.sh text_entry_fuzz  one target, the whole time
# The build needs the dependency cache (VOKRA_DEPS, or ~/.cache/vokra/current).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
build_log=$(mktemp)
if ! { cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_programs -j "${VOKRA_JOBS:-$(nproc)}"; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    rm -f "$build_log"
    echo "fuzz: the fuzz build failed" >&2
    exit 1
fi
rm -f "$build_log"

# A target <lib>/fuzz/<name>.cpp: its committed seeds in corpus/, seeds
# written by build/fuzz/fuzz/<name>_seeds when that program exists, its
# libFuzzer dictionary in <name>.dict and further libFuzzer flags, one a
# line, in <name>.options when there are.
targets=("$@")
if ((${#targets[@]} == 0)); then
    for src in */fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
SECONDS_EACH=$(( ${VOKRA_FUZZ_SECONDS:-45} / ${#targets[@]} ))
((SECONDS_EACH > 0)) || SECONDS_EACH=1

work=$(mktemp -d "${TMPDIR:-/tmp}/vokra-fuzz.XXXXXX")
# fuzz_target <name>: one target's run over its corpus in $work/<name>;
# writes its verdict line to $work/<name>/verdict, "passed" or "failed" to
# $work/<name>/result.
fuzz_target() {
    local name=$1 src dir args
    src=$(ls */fuzz/"$name".cpp)
    dir=$(dirname "$src")
    mkdir -p "$work/$name/corpus"
    if compgen -G "$dir/corpus/*" >/dev/null; then cp "$dir"/corpus/* "$work/$name/corpus/"; fi
    if [[ -x build/fuzz/fuzz/${name}_seeds ]]; then "build/fuzz/fuzz/${name}_seeds" "$work/$name/corpus"; fi
    args=(-max_total_time="$SECONDS_EACH" -max_len=2048 -timeout=20 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix="$work/$name/")
    [[ -f $dir/$name.dict ]] && args+=(-dict="$dir/$name.dict")
    [[ -f $dir/$name.options ]] && mapfile -t -O "${#args[@]}" args < <(grep -v '^\s*\(#\|$\)' "$dir/$name.options")
    if "build/fuzz/fuzz/$name" "${args[@]}" "$work/$name/corpus" >"$work/$name/log" 2>&1 &&
        ! compgen -G "$work/$name/crash-*" >/dev/null && ! compgen -G "$work/$name/timeout-*" >/dev/null &&
        ! compgen -G "$work/$name/oom-*" >/dev/null && ! compgen -G "$work/$name/leak-*" >/dev/null; then
        echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$work/$name/log" | grep -o '[0-9]*$') inputs in ${SECONDS_EACH}s, no finding" >"$work/$name/verdict"
        echo passed >"$work/$name/result"
    else
        echo "fuzz: $name FAILED; finding and log kept in $work/$name" >"$work/$name/verdict"
        echo failed >"$work/$name/result"
    fi
}
# Each target is one process on one CPU: as many run side by side as there
# are CPUs, each still for its own share of the time (one after another, a
# two-CPU run left a CPU idle for half a minute).
parallel=${VOKRA_JOBS:-$(nproc)}
running=0
for name in "${targets[@]}"; do
    if ((running >= parallel)); then
        wait -n || true
        running=$((running - 1))
    fi
    fuzz_target "$name" &
    running=$((running + 1))
done
wait
passed=0 failed=0
for name in "${targets[@]}"; do
    if [[ $(cat "$work/$name/result" 2>/dev/null) == passed ]]; then
        passed=$((passed + 1))
        cat "$work/$name/verdict"
    else
        failed=$((failed + 1))
        if [[ -f $work/$name/verdict ]]; then
            tail -40 "$work/$name/log" >&2
            cat "$work/$name/verdict" >&2
        else
            echo "fuzz: $name FAILED before its run; what it left is in $work/$name" >&2
        fi
    fi
done
((failed == 0)) && rm -rf "$work"
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
