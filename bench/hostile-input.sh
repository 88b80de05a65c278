#!/usr/bin/env bash
# Crafted inputs against ordinary ones of the same size, end to end through
# korvel-profile, in one run. Every figure is the median CPU time (user +
# system) of KORVEL_BENCH_RUNS runs, or the largest peak resident memory, so
# that a busy machine still gives comparable figures; the ratio crafted /
# ordinary should stay near 1.
#   - hash collisions: kernel names and (phase, epoch) pairs that collide under
#     the unseeded mixers the tables once used (query, calibrate);
#   - the writers' tables: names that share one std::hash value (timeline
#     --by kernel, report);
#   - diff's peak memory when every sample has an operation of its own;
#   - calibration stores: merging 200 stores of 1000 keys against one store of
#     the same keys, and a lookup pooling 8000 keys of one kernel against
#     one pooling a single key;
#   - the timeline and the report on samples that each span the counter's
#     range, against samples of 100 cycles;
#   - peak memory against the file for odd but valid shapes (empty or tiny
#     tiles, minimal samples, many metadata entries, every tile warning, a
#     truncated file) and for an ordinary profile of about the same size.
#
#   bash bench/hostile-input.sh     # after a build with KORVEL_BENCHMARKS=ON
#
# Environment: KORVEL_BIN (default build/tools/korvel-profile),
# KORVEL_COLLISIONS (default build/bench/hash_collision_benchmark),
# KORVEL_BENCH_RUNS (runs per figure, default 3; the median is shown),
# KORVEL_SHAPE_MB (size of each odd shape, default 100).
set -euo pipefail
{
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$here/build/tools/korvel-profile}
collisions=${KORVEL_COLLISIONS:-$here/build/bench/hash_collision_benchmark}
runs=${KORVEL_BENCH_RUNS:-3}
shape_mb=${KORVEL_SHAPE_MB:-100}
for program in "$bin" "$collisions"; do
  [[ -x $program ]] || { echo "hostile-input: no $program (build with KORVEL_BENCHMARKS=ON)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-hostile.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/bench/common.sh"
"$collisions" --write-profiles "$work"
"$collisions" --write-shapes "$work" "$shape_mb"

cpu() { measure "$@" | cut -d' ' -f3; }
peak_mb() { kib_mb "$(measure "$@" | cut -d' ' -f2)"; }
# compare LABEL CRAFTED-COMMAND... -- ORDINARY-COMMAND...
compare() {
  local label=$1 crafted=() ordinary=()
  shift
  while [[ $1 != -- ]]; do crafted+=("$1"); shift; done
  shift
  ordinary=("$@")
  local a b
  a=$(cpu "${crafted[@]}")
  b=$(cpu "${ordinary[@]}")
  printf '%-34s %9ss %9ss %6sx\n' "$label" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
}
size() { stat -c %s "$1"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; medians of $runs runs"
printf '%-34s %10s %10s %7s\n' "CPU time" crafted ordinary ratio
for command in "query" "query --group-by phase" "calibrate --target t --build-id b"; do
  read -r -a words <<< "$command"
  compare "$command" "$bin" "${words[0]}" "$work/crafted.json" "${words[@]:1}" \
    -- "$bin" "${words[0]}" "$work/ordinary.json" "${words[@]:1}"
done
printf 'profiles: crafted %s bytes, ordinary %s bytes\n' "$(size "$work/crafted.json")" "$(size "$work/ordinary.json")"

# The writers' tables: kernel names that share one std::hash value (what the
# timeline's kernel ranking was once keyed by) against ordinary names.
echo
printf '%-34s %10s %10s %7s\n' "CPU time" crafted ordinary ratio
compare "timeline --by kernel" "$bin" timeline "$work/names-crafted.json" --by kernel -o "$work/t.svg" \
  -- "$bin" timeline "$work/names-ordinary.json" --by kernel -o "$work/t.svg"
compare "report" "$bin" report "$work/names-crafted.json" -o "$work/r.html" \
  -- "$bin" report "$work/names-ordinary.json" -o "$work/r.html"
printf 'profiles: crafted %s bytes, ordinary %s bytes\n' "$(size "$work/names-crafted.json")" "$(size "$work/names-ordinary.json")"

# diff's output: an operation per sample makes it as large as the groups;
# written as it is made, the peak memory stays near what the groups take.
echo
printf '%-44s %10s %10s\n' "peak memory (MB)" crafted ordinary
for format in json csv table; do
  a=$(peak_mb "$bin" diff "$work/operations-crafted.json" "$work/operations-crafted.json" --group-by operation --format "$format")
  b=$(peak_mb "$bin" diff "$work/operations-ordinary.json" "$work/operations-ordinary.json" --group-by operation --format "$format")
  printf '%-44s %10s %10s\n' "diff --group-by operation --format $format" "$a" "$b"
done
printf 'profiles: crafted %s bytes, ordinary %s bytes\n' "$(size "$work/operations-crafted.json")" "$(size "$work/operations-ordinary.json")"

# Calibration stores: one merge of many stores costs what reading their keys
# does; a pooled lookup over many keys of one kernel what reading them does.
echo
printf '%-34s %10s %10s %7s\n' "CPU time" crafted ordinary ratio
compare "calibration merge (200 stores)" "$bin" calibration merge "$work"/merge-crafted-*.json -o "$work/merged.json" \
  -- "$bin" calibration show "$work/merge-ordinary.json" --format json
compare "calibration lookup (8000 keys)" "$bin" calibration lookup "$work/lookup-crafted.json" --kernel k --format json \
  -- "$bin" calibration lookup "$work/lookup-ordinary.json" --kernel k --format json
printf 'stores: 200 of %s bytes each against one of %s bytes; lookup %s against %s bytes\n' \
  "$(size "$work/merge-crafted-000.json")" "$(size "$work/merge-ordinary.json")" \
  "$(size "$work/lookup-crafted.json")" "$(size "$work/lookup-ordinary.json")"

# The timeline: a sample across the whole range costs about what a short one does.
echo
printf '%-34s %10s %10s %7s\n' "CPU time" crafted ordinary ratio
compare "timeline --width 16384" "$bin" timeline "$work/timeline-crafted.json" --width 16384 -o "$work/t.png" \
  -- "$bin" timeline "$work/timeline-ordinary.json" --width 16384 -o "$work/t.png"
compare "timeline" "$bin" timeline "$work/timeline-crafted.json" -o "$work/t.png" \
  -- "$bin" timeline "$work/timeline-ordinary.json" -o "$work/t.png"
compare "report" "$bin" report "$work/timeline-crafted.json" -o "$work/r.html" \
  -- "$bin" report "$work/timeline-ordinary.json" -o "$work/r.html"
printf 'profiles: crafted %s bytes, ordinary %s bytes\n' "$(size "$work/timeline-crafted.json")" "$(size "$work/timeline-ordinary.json")"

# Peak memory of a query against the file's size. An ordinary profile of about
# the same size sets the figure; a truncated file (its first 60%) is refused,
# and what refusing it costs is measured too.
echo
tiles=$(( shape_mb * 1472 / 714 ))
"$bin" generate --tile-count "$tiles" --supersteps 400 -o "$work/shape-ordinary.json"
head -c "$(( $(size "$work/shape-ordinary.json") * 6 / 10 ))" "$work/shape-ordinary.json" > "$work/shape-truncated.json"
printf '%-34s %12s %10s %9s\n' "query: peak memory" "file MB" "peak MB" "x file"
for shape in ordinary empty-tiles tiny-tiles minimal-samples many-metadata every-warning truncated; do
  file=$work/shape-$shape.json
  peak=$(peak_mb "$bin" query "$file")
  printf '%-34s %12s %10s %9s\n' "$shape" "$(mb "$(size "$file")")" "$peak" "$(ratio "$peak" "$(mb "$(size "$file")")")"
done
exit 0
}
