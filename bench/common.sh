# Shared by the bench/*.sh scripts (sourced, not run): medians, a command's
# time, CPU time and peak memory, and the DuckDB peer's set-up. Expects
# $work, a temporary folder the caller removes, and $runs, runs per figure.

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs "$@" $runs times, its output dropped; prints "<median seconds>
# <largest peak RSS in KiB> <median CPU seconds, user + system>". On a shared
# machine the CPU time and the peak are the steadier figures. A failing
# command counts like any other (a refused input is measured too).
measure() {
  local times=() cpus=() peak=0 seconds kib user sys
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" > /dev/null 2> "$work/stderr" || true
    read -r seconds kib user sys < <(tail -n 1 "$work/time")
    times+=("$seconds")
    cpus+=("$(echo "$user + $sys" | bc)")
    (( kib > peak )) && peak=$kib
  done
  printf '%s %s %s\n' "$(printf '%s\n' "${times[@]}" | median)" "$peak" "$(printf '%s\n' "${cpus[@]}" | median)"
}

ratio() { echo "scale=2; $1 / $2" | bc; }
mb() { echo "scale=1; $1 / 1000000" | bc; }
kib_mb() { echo "scale=1; $1 * 1024 / 1000000" | bc; }

# Sets $peer to an installed copy of the DuckDB peer: KORVEL_DUCKDB_PEER when
# set (a copy with node_modules), else /work/shared/peers/duckdb copied into
# $work with `npm ci` run there.
duckdb_peer() {
  peer=${KORVEL_DUCKDB_PEER:-}
  if [[ -z $peer ]]; then
    peer=$work/duckdb
    cp -r /work/shared/peers/duckdb "$peer"
    (cd "$peer" && npm ci --silent --no-audit --no-fund > /dev/null)
  fi
}
