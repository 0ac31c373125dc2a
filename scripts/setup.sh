#!/usr/bin/env bash
# Installs what building and testing Magnora needs on a Debian machine, and nothing when it is
# already there: the compiler, CMake, GoogleTest, Google Benchmark, FAUST's architecture files and
# headers (faust-common) and libsndfile, and any further packages named as arguments (valgrind for
# bench/instructions.sh).
set -euo pipefail

packages=(g++ make cmake libgtest-dev libbenchmark-dev faust-common libsndfile1-dev pkg-config "$@")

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
