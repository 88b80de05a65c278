#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60) on a scratch copy of its corpus in fuzz/corpus/<target>, with korvel.dict.
# Exits non-zero on any crash, leak, sanitizer report, timeout or memory blow-up;
# the failing input is kept under build-fuzz/artifacts/.
#
#   bash fuzz/run.sh 3600                      # an hour per target
#   KORVEL_FUZZ_TARGETS=fuzz_engine bash fuzz/run.sh 600
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVEL_FUZZ_BUILD:-$root/build-fuzz}
targets=(${KORVEL_FUZZ_TARGETS:-fuzz_profile_reader fuzz_packed_reader fuzz_query_reader fuzz_calibration_store fuzz_engine})

cxx=${KORVEL_FUZZ_CXX:-}
if [[ -z "$cxx" ]]; then
  for candidate in clang++-14 clang++; do
    if command -v "$candidate" >/dev/null; then cxx=$(command -v "$candidate"); break; fi
  done
fi
if [[ -z "$cxx" ]]; then
  echo "fuzz/run.sh: no clang++ found (KORVEL_FUZZ_DEPS=1 bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi

echo "== building the fuzz targets with $cxx in $build =="
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target korvel_fuzzers -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  if [[ ! -x "$binary" ]]; then
    echo "== $target: not built, skipped =="
    continue
  fi
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  case "$target" in
    fuzz_engine) options+=(-max_len=4096) ;;  # decoded choices, not text: no dictionary
    fuzz_packed_reader) options+=(-max_len=65536) ;;  # binary: the JSON dictionary does not apply
    *) options+=(-max_len=65536 -dict="$root/fuzz/korvel.dict") ;;
  esac
  corpus="$scratch/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  cp -R "$root/fuzz/corpus/$target/." "$corpus/" 2>/dev/null || true
  echo "== $target: ${seconds}s on $(find "$corpus" -type f | wc -l) corpus files =="
  log="$scratch/$target.log"
  if "$binary" "${options[@]}" -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$log" || true
  else
    failed=1
    tail -n 60 "$log"
    echo "== $target FAILED; the input is in $artifacts ==" >&2
  fi
done
exit "$failed"
