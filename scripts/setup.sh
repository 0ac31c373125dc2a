#!/usr/bin/env bash
# Installs what building and testing Magnora needs on a Debian machine, and nothing when it is
# already there: the compiler, CMake, GoogleTest, Google Benchmark, FAUST's architecture files and
# headers (faust-common) and libsndfile.
#   scripts/setup.sh          what the build, the tests and the demo need
#   scripts/setup.sh --fuzz   also clang and its sanitizer and libFuzzer runtimes, for the fuzzer
set -euo pipefail

packages=(g++ make cmake libgtest-dev libbenchmark-dev faust-common libsndfile1-dev pkg-config)
# Only the fuzzer is built with clang; the plain tests do without it.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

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
