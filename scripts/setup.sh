#!/usr/bin/env bash
# Installs what building and testing Magnora needs on a Debian machine, and nothing when it is
# already there: the compiler, CMake, GoogleTest, Google Benchmark, FAUST's architecture files and
# headers (faust-common) and libsndfile.
#   scripts/setup.sh              what the build, the tests and the demo need
#   scripts/setup.sh --fuzz       also clang and its sanitizer and libFuzzer runtimes, for the fuzzer
#   scripts/setup.sh PACKAGE...   also the packages named (valgrind for bench/instructions.sh)
set -euo pipefail

packages=(g++ make cmake libgtest-dev libbenchmark-dev faust-common libsndfile1-dev pkg-config)
for argument in "$@"; do
  case $argument in
    # Only the fuzzer is built with clang; the plain tests do without it.
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) packages+=("$argument") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
