#!/usr/bin/env bash
# Installs what building and testing Magnora needs on a Debian machine, and nothing when it is
# already there: the compiler, CMake, GoogleTest, Google Benchmark, FAUST's architecture files and
# headers (faust-common) and libsndfile.
#   scripts/setup.sh              what the build, the tests and the demo need
#   scripts/setup.sh --fuzz       also clang, its sanitizer and libFuzzer runtimes and
#                                 llvm-symbolizer (llvm-14), for the fuzzer
#   scripts/setup.sh PACKAGE...   also the packages named (valgrind for bench/instructions.sh)
# Installs as root, or through sudo; without either it prints the command to run as root and fails.
set -euo pipefail

packages=(g++ make cmake libgtest-dev libbenchmark-dev faust-common libsndfile1-dev pkg-config)
for argument in "$@"; do
  case $argument in
    # Only the fuzzer is built with clang; the plain tests do without it. llvm-symbolizer turns
    # the addresses in the sanitizers' reports into function names and source lines.
    --fuzz) packages+=(clang libclang-rt-14-dev llvm-14) ;;
    *) packages+=("$argument") ;;
  esac
done

if ! command -v dpkg-query > /dev/null || ! command -v apt-get > /dev/null; then
  echo "setup.sh: no apt-get or dpkg-query here: this script only installs on Debian." >&2
  echo "Install these packages (Debian names) by hand: ${packages[*]}" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null; then
    echo "setup.sh: missing packages: ${missing[*]}" >&2
    echo "Not root and no sudo here: run this as root, then run the script again:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
