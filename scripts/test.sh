#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs
# every test. Extra arguments go to ctest (e.g. -R Crc32c).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build="${QV_BUILD_DIR:-build}"
extra=()
[ "${QV_SANITIZE:-OFF}" = "ON" ] && extra+=(-DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
cmake -S . -B "$build" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 300 "$@"
