#!/usr/bin/env bash
# The hash-collision attack end to end: korvel-profile on a profile whose
# kernel names and (phase, epoch) pairs collide under the unseeded mixers the
# tables once used, against an ordinary profile of the same size. Prints the
# time of each command on both and their ratio (crafted / ordinary), which
# should stay near 1; then the same for the writers (timeline --by kernel and
# report on names that share one std::hash value), and diff's peak memory
# when every sample has an operation of its own.
#
#   bash bench/hostile-input.sh     # after a build with KORVEL_BENCHMARKS=ON
#
# Environment: KORVEL_BIN (default build/tools/korvel-profile),
# KORVEL_COLLISIONS (default build/bench/hash_collision_benchmark),
# KORVEL_BENCH_RUNS (runs per figure, default 3; the median is shown).
set -euo pipefail
{
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVEL_BIN:-$here/build/tools/korvel-profile}
collisions=${KORVEL_COLLISIONS:-$here/build/bench/hash_collision_benchmark}
runs=${KORVEL_BENCH_RUNS:-3}
for program in "$bin" "$collisions"; do
  [[ -x $program ]] || { echo "hostile-input: no $program (build with KORVEL_BENCHMARKS=ON)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-hostile.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$collisions" --write-profiles "$work"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() {
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%e' -o "$work/time" "$@" > /dev/null
    cat "$work/time"
  done | median
}

printf '%-32s %10s %10s %7s\n' command crafted ordinary ratio
for command in "query" "query --group-by phase" "calibrate --target t --build-id b"; do
  read -r -a words <<< "$command"
  crafted=$(seconds "$bin" "${words[0]}" "$work/crafted.json" "${words[@]:1}")
  ordinary=$(seconds "$bin" "${words[0]}" "$work/ordinary.json" "${words[@]:1}")
  printf '%-32s %9ss %9ss %6sx\n' "$command" "$crafted" "$ordinary" "$(awk -v a="$crafted" -v b="$ordinary" 'BEGIN { printf "%.2f", a / b }')"
done
printf 'profiles: crafted %s bytes, ordinary %s bytes\n' "$(stat -c %s "$work/crafted.json")" "$(stat -c %s "$work/ordinary.json")"

# The writers' tables: kernel names that share one std::hash value (what the
# timeline's kernel ranking was once keyed by) against ordinary names.
echo
printf '%-32s %10s %10s %7s\n' command crafted ordinary ratio
for command in "timeline --by kernel -o $work/t.svg" "report -o $work/r.html"; do
  read -r -a words <<< "$command"
  crafted=$(seconds "$bin" "${words[0]}" "$work/names-crafted.json" "${words[@]:1}")
  ordinary=$(seconds "$bin" "${words[0]}" "$work/names-ordinary.json" "${words[@]:1}")
  printf '%-32s %9ss %9ss %6sx\n' "${command%% -o *}" "$crafted" "$ordinary" "$(awk -v a="$crafted" -v b="$ordinary" 'BEGIN { printf "%.2f", a / b }')"
done
printf 'profiles: crafted %s bytes, ordinary %s bytes\n' "$(stat -c %s "$work/names-crafted.json")" "$(stat -c %s "$work/names-ordinary.json")"

# diff's output: an operation per sample makes it as large as the groups;
# written as it is made, the peak memory stays near what the groups take.
echo
peak_mb() {
  /usr/bin/time -f '%M' -o "$work/peak" "$@" > /dev/null
  awk '{ printf "%.0f", $1 / 1024 }' "$work/peak"
}
printf '%-44s %10s %10s\n' "peak memory (MB)" crafted ordinary
for format in json csv table; do
  crafted=$(peak_mb "$bin" diff "$work/operations-crafted.json" "$work/operations-crafted.json" --group-by operation --format "$format")
  ordinary=$(peak_mb "$bin" diff "$work/operations-ordinary.json" "$work/operations-ordinary.json" --group-by operation --format "$format")
  printf '%-44s %10s %10s\n' "diff --group-by operation --format $format" "$crafted" "$ordinary"
done
printf 'profiles: crafted %s bytes, ordinary %s bytes\n' "$(stat -c %s "$work/operations-crafted.json")" "$(stat -c %s "$work/operations-ordinary.json")"
exit 0
}
