#!/usr/bin/env bash
# The hash-collision attack end to end: korvel-profile on a profile whose
# kernel names and (phase, epoch) pairs collide under the unseeded mixers the
# tables once used, against an ordinary profile of the same size. Prints the
# time of each command on both and their ratio (crafted / ordinary), which
# should stay near 1.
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
exit 0
}
