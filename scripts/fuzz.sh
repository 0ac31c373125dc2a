#!/usr/bin/env bash
# Fuzzes every configuration of the class for a bounded time, under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang and libFuzzer, installed when missing; builds in build-fuzz/).
#   scripts/fuzz.sh              60 seconds per configuration
#   scripts/fuzz.sh 3600         an hour per configuration
# First runs the seed corpus (tests/fuzz/corpus/) once through each configuration. What a run
# finds is kept in build-fuzz/corpus/<config>/; a failing input is written to
# build-fuzz/findings/ and stops the script with an error. The sanitizers' reports name
# functions and source lines through the llvm-symbolizer of clang's own version.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz

# Without a symbolizer the sanitizers print bare addresses.
major=$(clang++ -dumpversion | cut -d. -f1)
symbolizer=/usr/lib/llvm-$major/bin/llvm-symbolizer
if [ ! -x "$symbolizer" ]; then
  echo "fuzz.sh: $symbolizer not found; clang $major's sanitizers need it (Debian package llvm-$major)" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
# UndefinedBehaviorSanitizer gives only the faulting line unless asked for the calls that led there.
export UBSAN_OPTIONS=print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}

seconds=${1:-60}
dir=build-fuzz
configurations=(mac48 win44 vst44)

CXX=clang++ cmake -S . -B "$dir" -DMAGNORA_FUZZ=ON
cmake --build "$dir" -j "$(nproc)" --target "${configurations[@]/#/magnora_fuzz_}"
ctest --test-dir "$dir" --output-on-failure -R '^fuzz\.'

mkdir -p "$dir/findings"
for name in "${configurations[@]}"; do
  mkdir -p "$dir/corpus/$name"
  log="$dir/fuzz-$name.log"
  echo "Fuzzing $name for $seconds s (log: $log)"
  if ! "$dir/tests/fuzz/magnora_fuzz_$name" "$dir/corpus/$name" tests/fuzz/corpus \
       -max_total_time="$seconds" -max_len=4096 -timeout=20 -print_final_stats=1 \
       -artifact_prefix="$dir/findings/$name-" > "$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $name: FAILED, the input is in $dir/findings/"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
done
