#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test.
# Every option the suite needs is set here, so a cache left by another command
# (run-example.sh turns the tests off) cannot make this run test nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The options are spelled out: run-example.sh configures the same build folder
# without tests, and a cached OFF would leave ctest with nothing to run.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON -DKORVEL_TESTS=ON -DKORVEL_TOOLS=ON \
  -DKORVEL_BENCHMARKS="${KORVEL_BENCHMARKS:-ON}" -DKORVEL_SANITIZE=OFF -DKORVEL_FUZZ=OFF -DKORVEL_PYTHON=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"
