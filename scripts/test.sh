#!/usr/bin/env bash
# Builds every configuration of the class and runs all tests.
#   scripts/test.sh              plain build, in build/
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer, in build-sanitize/
#   scripts/test.sh --tsan       the race test (a thread writing zones during compute) under
#                                ThreadSanitizer, in build-tsan/: only the zone reads at the start
#                                of a block may race (tests/race/tsan.supp)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

dir=build
options=()
targets=()
tests=()
case "${1:-}" in
  --sanitize)
    dir=build-sanitize
    options=(-DMAGNORA_SANITIZE=ON) ;;
  --tsan)
    dir=build-tsan
    options=(-DMAGNORA_TSAN=ON)
    targets=(--target magnora_race_mac48 magnora_race_win44 magnora_race_vst44)
    tests=(-R '\.Race\.') ;;
esac

cmake -S . -B "$dir" "${options[@]}"
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every racy access is reported, also one on a zone whose allowed read at the start of a block
# was reported first.
export TSAN_OPTIONS="halt_on_error=1:suppress_equal_addresses=0:suppressions=$(pwd)/tests/race/tsan.supp"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${tests[@]}" || status=$?

# A test that needs what this machine lacks (root, a mount, a setting) skips. ctest lists skipped
# tests apart from the failed ones, but without their reasons: each is named here with the reason
# the test gave (its lines after "Skipped", up to GoogleTest's "[  SKIPPED ]" line).
skipped=$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
               reason && /^(\[  SKIPPED \]|$)/ { reason = 0; print ""; next }
               reason { printf " %s", $0; next }
               /: Skipped$/ { reason = 1; printf "  %s:", name }' \
              "$dir/Testing/Temporary/LastTest.log")
if [ -n "$skipped" ]; then
  echo "Skipped, and why:"
  echo "$skipped"
fi
exit "$status"
