#!/usr/bin/env bash
# Instructions the text engine's local entry costs, counted by callgrind
# (independent of the machine's load): per word at 100, 2,000 and 20,000
# words, and what its first call in a process costs beyond a later one, on
# the benchmark's dictations (local_entry, local_entry_note, local_entry_status).
#   tools/text-instructions.sh [bench_text_entry]   (default build/release/bench/bench_text_entry)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${1:-$ROOT/build/release/bench/bench_text_entry}
command -v valgrind >/dev/null || { echo "text-instructions: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
[[ -x $bench ]] || { echo "text-instructions: no $bench (build the release preset)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/text-instructions.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The instructions inside Pipeline::process in one run of `reps` calls of
# benchmark $bench_name at $1 words.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg" \
        --toggle-collect='sorvi_text::pipeline::Pipeline::process*' \
        "$bench" --benchmark_filter="^$bench_name/$1\$" --benchmark_min_time=0 --benchmark_repetitions="$2" \
        >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
    sed -n 's/^summary: //p' "$work/cg"
}
printf '%-18s %8s %14s %14s %10s %12s\n' dictation words first_call later_call per_word warm_up
for bench_name in local_entry local_entry_note local_entry_status; do
    for words in 100 2000 20000; do
        # With no minimum time each repetition is one call: one run of one
        # call and one of three tell the first call from a later one.
        one=$(count "$words" 1)
        three=$(count "$words" 3)
        later=$(((three - one) / 2))
        printf '%-18s %8d %14d %14d %10d %12d\n' "$bench_name" "$words" "$one" "$later" $((later / words)) \
            $((one - later))
    done
done
