#!/usr/bin/env bash
# Makes the feedback sounds in resources/: short tones for the start and stop
# of a dictation in each theme, and the error sound. Mono 16-bit WAV at
# 44.1 kHz. The files are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")/../resources"
tone() {  # out, then sox synth arguments
    local out=$1; shift
    sox -n -r 44100 -c 1 -b 16 "$out" synth "$@" fade q 0.005 -0 0.04 norm -3
}
tone marimba_start.wav 0.12 sine 880 sine 1320 remix 1-2
tone marimba_stop.wav 0.12 sine 660 sine 990 remix 1-2
tone pop_start.wav 0.06 sine 1200:1800
tone pop_stop.wav 0.06 sine 1800:1200
tone dav_start.wav 0.05 sine 1000
tone dav_stop.wav 0.05 sine 750
tone feil.wav 0.25 square 330 sine 220 remix 1-2
