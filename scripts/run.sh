#!/usr/bin/env bash
# Installs what is missing, builds a Release executable and starts the server
# on the given data directory (default: $QUORVANE_VUSK_DIR, else ~/.quorvane/vusk).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --parallel "$(nproc)" --target quorvane-vusk
exec build-release/src/bin/quorvane-vusk "$@"
