#!/usr/bin/env bash
# Packed profiles against the DuckDB peer's database file, in one run: the
# second look at a profile, once each side has converted it.
#
#   bash bench/compare-packed-with-duckdb.sh [PROFILE]
#
# On PROFILE (default: the 1472-tile x 400-superstep profile, generated into a
# temporary folder, or KORVEL_BENCH_PROFILE) it times, medians of
# KORVEL_BENCH_RUNS runs (default 3), file in the page cache:
#   - the JSON load (a query that matches nothing) and `pack` of the JSON,
#   - the packed file's size against the JSON's,
#   - a fresh `korvel-profile query PACKED` and `calibrate PACKED` process,
#   - the peer converting the profile into a database file once, then a fresh
#     process answering query a and c from that file,
# and prints the ratios. KORVEL_BIN and KORVEL_DUCKDB_PEER as in
# compare-with-duckdb.sh; KORVEL_DUCKDB_SKIP=1 leaves the peer out.
set -euo pipefail
{
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$here/build/tools/korvel-profile}
runs=${KORVEL_BENCH_RUNS:-3}
[[ -x $bin ]] || { echo "compare-packed-with-duckdb: no korvel-profile at $bin" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-packed-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/bench/common.sh"

profile=${1:-${KORVEL_BENCH_PROFILE:-}}
if [[ -z $profile ]]; then
  profile=$work/profile.json
  "$bin" generate --tile-count 1472 --supersteps 400 -o "$profile"
fi
packed=$work/profile.korvel

cat "$profile" > /dev/null
read -r load_s load_kib load_cpu < <(measure "$bin" query "$profile" --kind idle --tiles 4294967295 --limit 1)
read -r pack_s pack_kib pack_cpu < <(measure "$bin" pack "$profile" -o "$packed")
json_bytes=$(stat -c %s "$profile")
packed_bytes=$(stat -c %s "$packed")
cat "$packed" > /dev/null
read -r open_s open_kib open_cpu < <(measure "$bin" query "$packed" --kind idle --tiles 4294967295 --limit 1)
read -r query_s query_kib query_cpu < <(measure "$bin" query "$packed")
read -r calib_s calib_kib calib_cpu < <(measure "$bin" calibrate "$packed" --target bench --build-id bench)

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; medians of $runs runs"
echo "JSON load:               ${load_s} s  cpu ${load_cpu} s  peak $(kib_mb "$load_kib") MB"
echo "pack:                    ${pack_s} s  cpu ${pack_cpu} s  peak $(kib_mb "$pack_kib") MB  ($(ratio "$pack_s" "$load_s")x the load)"
echo "packed size:             $packed_bytes bytes, $(ratio "$packed_bytes" "$json_bytes")x the JSON ($json_bytes bytes)"
echo "packed open:             ${open_s} s  cpu ${open_cpu} s  peak $(kib_mb "$open_kib") MB"
echo "query PACKED:            ${query_s} s  cpu ${query_cpu} s  peak $(kib_mb "$query_kib") MB"
echo "calibrate PACKED:        ${calib_s} s  cpu ${calib_cpu} s  peak $(kib_mb "$calib_kib") MB"

if [[ ${KORVEL_DUCKDB_SKIP:-0} == 1 ]]; then exit 0; fi
duckdb_peer
db=$work/profile.duckdb
node "$peer/bench.mjs" "$profile" --threads 2 --runs 0 --load-runs 1 --queries none --db "$db" > /dev/null
read -r duck_a_s _ _ < <(measure node "$peer/bench.mjs" "$profile" --threads 2 --load-runs 0 --runs 0 --queries a --db "$db")
read -r duck_c_s _ _ < <(measure node "$peer/bench.mjs" "$profile" --threads 2 --load-runs 0 --runs 0 --queries c --db "$db")
echo "duckdb from its database file, fresh process: query a ${duck_a_s} s, calibration ${duck_c_s} s"
echo "second look, DuckDB's database file / korvel's packed file:"
echo "  default query:    ${duck_a_s} s / ${query_s} s = $(ratio "$duck_a_s" "$query_s")x"
echo "  calibration:      ${duck_c_s} s / ${calib_s} s = $(ratio "$duck_c_s" "$calib_s")x"
exit 0
}
