#!/usr/bin/env bash
# Instructions per sample spent in compute, counted by callgrind: repeatable whatever else the
# machine is doing. One table: configuration x scenario x block size.
#   bench/instructions.sh [scenario...]   (default: defaults on silence silence_hostfp)
# Installs valgrind when missing and builds the counting programs in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh valgrind
cmake -S . -B build >/dev/null
configs=(mac48 win44 vst44)
cmake --build build -j "$(nproc)" --target "${configs[@]/#/magnora_count_}" >/dev/null

cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(defaults on silence silence_hostfp)
blocks=(1 64 512)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One callgrind run per cell, several at a time; each writes its instructions per sample.
count() {
  local work=$1 config=$2 case=$3 block=$4
  local scenario=${case%_hostfp} modes=""
  [ "$case" != "$scenario" ] && modes=hostfp
  local out=$work/$config.$case.$block
  local samples
  samples=$(valgrind --tool=callgrind --callgrind-out-file="$out.cg" --toggle-collect='*::compute(*' \
    build/bench/magnora_count_"$config" "$scenario" "$block" $modes 2>/dev/null)
  awk -v n="$samples" '/^totals:/ {printf "%.1f", $2 / n}' "$out.cg" >"$out"
}
export -f count
for config in "${configs[@]}"; do
  for case in "${cases[@]}"; do
    for block in "${blocks[@]}"; do echo "$work $config $case $block"; done
  done
done | xargs -P "$(nproc)" -n 4 bash -c 'count "$@"' _

printf '%-8s %-16s' config scenario
for block in "${blocks[@]}"; do printf '%12s' "block $block"; done
printf '\n'
for config in "${configs[@]}"; do
  for case in "${cases[@]}"; do
    printf '%-8s %-16s' "$config" "$case"
    for block in "${blocks[@]}"; do
      printf '%12s' "$(cat "$work/$config.$case.$block")"
    done
    printf '\n'
  done
done
