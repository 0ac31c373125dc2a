#!/usr/bin/env bash
# Instructions per sample in compute, for each configuration, counted by callgrind: repeatable
# whatever else the machine is doing. Needs valgrind and a built tree (scripts/test.sh builds one).
#   bench/instructions.sh [build dir]
set -euo pipefail
build=${1:-build}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
for exe in "$build"/bench/magnora_count_*; do
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*::compute(*' "$exe" \
    >/dev/null 2>&1
  total=$(awk '/^totals:/ {print $2}' "$out")
  rm -f "$out"
  config=${exe##*magnora_count_}
  case $config in mac48) rate=48000 ;; *) rate=44100 ;; esac
  echo "$config: $((total / rate)) instructions per sample"
done
