#!/usr/bin/env bash
# Builds the 48 kHz, 64-bit file program and runs a short demo through it, tape processing on:
#   out/demo-input.wav    the dry input: chords, a held sine, silence and a sine sweep (9.5 s)
#   out/magnora-demo.wav  the same through Magnora, with drive, tape hiss, wow and flutter
# Installs what it needs on a Debian machine first (scripts/setup.sh); builds in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build
cmake --build build -j "$(nproc)" --target magnora-48k-f64 magnora-demo-input

mkdir -p out
input=out/demo-input.wav
output=out/magnora-demo.wav

build/bin/magnora-demo-input "$input"

# The output gain is low because the tape path is far louder
# than its input at the default gain.
controls=(-on 1 -drive 0.8 -gain 0.05 -tapehiss 0.8 -wowdepth 0.03 -wowfreq 0.8
          -flutterdepth 0.5 -flutterfreq 8)
echo "magnora-48k-f64 ${controls[*]} $input $output"
build/bin/magnora-48k-f64 "${controls[@]}" "$input" "$output"

echo
echo "Dry input:  $(pwd)/$input"
echo "Result:     $(pwd)/$output"
