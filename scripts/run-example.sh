#!/usr/bin/env bash
# Installs what is missing, builds korvel-profile and the Python module (build/python/korvel)
# and queries the bundled example profile.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKORVEL_TOOLS=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCHMARKS=OFF -DKORVEL_PYTHON=ON >/dev/null
cmake --build build -j"$(nproc)" --target korvel-profile _korvel >/dev/null
./build/tools/korvel-profile query examples/profile.json --query examples/compute-by-tile.json
