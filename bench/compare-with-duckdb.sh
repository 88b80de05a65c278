#!/usr/bin/env bash
# korvel-profile against the DuckDB peer, from file to answer, on one generated
# profile in one run.
#
#   bash bench/compare-with-duckdb.sh
#
# Generates the 1472-tile x 400-superstep profile in a temporary folder (or uses
# KORVEL_BENCH_PROFILE), then times on the same file:
#   - dd reading the file (the floor for any load),
#   - korvel-profile loading it (a query that matches no sample),
#   - korvel-profile: the default query, compute by tile
#     (examples/compute-by-tile.json) and calibration, each a whole process
#     from file to answer, with its peak resident memory,
#   - the DuckDB peer (load + each query, with 2 threads),
# and prints the ratios; then the same ratios in memory, korvel's side from
# bench/query_benchmark and bench/calibration_benchmark. Times are medians of KORVEL_BENCH_RUNS runs (default 3),
# for the peer too.
#
# Environment:
#   KORVEL_BIN           korvel-profile to run (default build/tools/korvel-profile)
#   KORVEL_BENCH_PROFILE an existing profile to use instead of generating one
#   KORVEL_BENCH_RUNS    runs per korvel figure (default 3)
#   KORVEL_BENCH_DIR     where the benchmark programs are (default build/bench)
#   KORVEL_DUCKDB_PEER   an installed copy of the peer (with node_modules); by
#                        default /work/shared/peers/duckdb is copied to a
#                        temporary folder and `npm ci` run there
#   KORVEL_DUCKDB_SKIP=1 leaves the peer out
set -euo pipefail
# The whole script is one block, read before it runs: editing the file during
# a run cannot change what runs.
{

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$here/build/tools/korvel-profile}
runs=${KORVEL_BENCH_RUNS:-3}
threads=2
[[ -x $bin ]] || { echo "compare-with-duckdb: no korvel-profile at $bin (build it, or set KORVEL_BIN)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/bench/common.sh"

profile=${KORVEL_BENCH_PROFILE:-}
if [[ -z $profile ]]; then
  profile=$work/profile.json
  "$bin" generate --tile-count 1472 --supersteps 400 -o "$profile"
fi
file_bytes=$(stat -c %s "$profile")

# dd's read of the file, warm cache like every other figure here.
cat "$profile" > /dev/null
dd_times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s.%N)
  dd if="$profile" of=/dev/null bs=4M status=none
  dd_times+=("$(echo "$(date +%s.%N) - $start" | bc)")
done
dd_s=$(printf '%s\n' "${dd_times[@]}" | median)

read -r load_s load_kib load_cpu < <(measure "$bin" query "$profile" --kind idle --tiles 4294967295 --limit 1)
read -r default_s default_kib default_cpu < <(measure "$bin" query "$profile")
read -r tile_s tile_kib tile_cpu < <(measure "$bin" query "$profile" --query "$here/examples/compute-by-tile.json")
read -r calib_s calib_kib calib_cpu < <(measure "$bin" calibrate "$profile" --target bench --build-id bench)

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "profile: $profile, $(mb "$file_bytes") MB; $(nproc) cores; medians of $runs runs"
echo "dd read:                 ${dd_s} s"
echo "korvel load:             ${load_s} s  ($(ratio "$load_s" "$dd_s")x dd)  cpu ${load_cpu} s  peak $(kib_mb "$load_kib") MB ($(ratio "$(kib_mb "$load_kib")" "$(mb "$file_bytes")")x the file)"
echo "korvel default query:    ${default_s} s  cpu ${default_cpu} s  peak $(kib_mb "$default_kib") MB"
echo "korvel compute by tile:  ${tile_s} s  cpu ${tile_cpu} s  peak $(kib_mb "$tile_kib") MB"
echo "korvel calibration:      ${calib_s} s  cpu ${calib_cpu} s  peak $(kib_mb "$calib_kib") MB"

if [[ ${KORVEL_DUCKDB_SKIP:-0} == 1 ]]; then exit 0; fi
duckdb_peer
node "$peer/bench.mjs" "$profile" --threads "$threads" --runs "$runs" --load-runs "$runs" > "$work/duckdb.txt"
cat "$work/duckdb.txt"
# The load line also carries parse_, unnest_ and flatten_median_ms: take the load's own.
duck_load_ms=$(grep ' load ' "$work/duckdb.txt" | sed -n 's/.* load median_ms=\([0-9.]*\).*/\1/p' | head -1)
duck_a_ms=$(grep -m1 ' query=' "$work/duckdb.txt" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')
duck_b_ms=$(grep ' query=' "$work/duckdb.txt" | sed -n '2s/.*median_ms=\([0-9.]*\).*/\1/p')
duck_c_ms=$(grep ' query=' "$work/duckdb.txt" | sed -n '3s/.*median_ms=\([0-9.]*\).*/\1/p')
duck() { echo "scale=3; ($duck_load_ms + $1) / 1000" | bc; }
echo "file to answer, DuckDB ($threads threads) / korvel:"
echo "  default query:    $(duck "$duck_a_ms") s / ${default_s} s = $(ratio "$(duck "$duck_a_ms")" "$default_s")x"
echo "  compute by tile:  $(duck "$duck_b_ms") s / ${tile_s} s = $(ratio "$(duck "$duck_b_ms")" "$tile_s")x"
echo "  calibration:      $(duck "$duck_c_ms") s / ${calib_s} s = $(ratio "$(duck "$duck_c_ms")" "$calib_s")x"

# In memory: the same workloads on the generated 1472 x 400 profile (the
# benchmarks generate it themselves: the same as the file unless
# KORVEL_BENCH_PROFILE names another), already loaded, against the peer's
# queries on its loaded table. The benchmarks allocate as
# the command does when the command links mimalloc.
bench_dir=${KORVEL_BENCH_DIR:-$here/build/bench}
if [[ ! -x $bench_dir/query_benchmark || ! -x $bench_dir/calibration_benchmark ]]; then
  echo "in memory: skipped (no query_benchmark and calibration_benchmark in $bench_dir; set KORVEL_BENCH_DIR)"
  exit 0
fi
allocator=()
mimalloc=$(ldd "$bin" 2>/dev/null | awk '/libmimalloc/ { print $3; exit }')
[[ -n $mimalloc ]] && allocator=(env "LD_PRELOAD=$mimalloc" MIMALLOC_LARGE_OS_PAGES=1)
# Prints "<name> <median ms>" for each benchmark that matches the filter.
bench_ms() {
  "${allocator[@]}" "$1" --benchmark_filter="$2" --benchmark_repetitions="$runs" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /_median"$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); printf "%s %.1f\n", $1, $3 }'
}
bench_ms "$bench_dir/query_benchmark" '^BM_Floor$|^BM_QueryGroupBy/group_by:1$|^BM_QueryComputeByTile$' > "$work/memory.txt"
bench_ms "$bench_dir/calibration_benchmark" '^BM_Floor|^BM_CalibrateProfiles$' >> "$work/memory.txt"
in_memory() { awk -v name="$1" '$1 == name { print $2 }' "$work/memory.txt"; }
echo "in memory (medians of $runs repetitions${mimalloc:+, mimalloc}), DuckDB ($threads threads) / korvel:"
echo "  default query:    ${duck_a_ms} ms / $(in_memory BM_QueryGroupBy/group_by:1) ms = $(ratio "$duck_a_ms" "$(in_memory BM_QueryGroupBy/group_by:1)")x"
echo "  compute by tile:  ${duck_b_ms} ms / $(in_memory BM_QueryComputeByTile) ms = $(ratio "$duck_b_ms" "$(in_memory BM_QueryComputeByTile)")x"
echo "  calibration:      ${duck_c_ms} ms / $(in_memory BM_CalibrateProfiles) ms = $(ratio "$duck_c_ms" "$(in_memory BM_CalibrateProfiles)")x"
echo "  floors: every duration $(in_memory BM_Floor) ms; what calibration reads $(in_memory BM_FloorReadComputeMetadata) ms"
exit 0
}
