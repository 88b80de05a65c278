"""Times korvel's Python module on one profile against the command's own load:
read_profile of the JSON file and of its packed form, Profile.samples() and
one query. Each case runs in a fresh process, so every figure has its own
peak RSS; wall, CPU (user + system, every thread) and peak RSS are given,
since on a busy machine only the last two compare well between runs.

    build/tools/korvel-profile generate -o /tmp/big.json    # 1472 x 400, 714 MB
    build/tools/korvel-profile pack /tmp/big.json -o /tmp/big.kvp
    PYTHONPATH=build/python /usr/bin/python3 bench/python_samples.py /tmp/big.json /tmp/big.kvp

The command's load is `korvel-profile query FILE --kernel ...` with a kernel
no profile has: it reads the whole file and matches nothing. Set
KORVEL_PROFILE_COMMAND to the command (default build/tools/korvel-profile).
"""

import json
import os
import subprocess
import sys
import textwrap
import time

RUNS = 3

# Runs in a fresh interpreter; prints one JSON line of figures.
CASE = textwrap.dedent("""
    import json, resource, sys, time
    import korvel
    case, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    profile = korvel.read_profile(path) if case != "read_profile" else None
    import pandas  # imported by the first frame otherwise, and timed with it
    def call():
        if case == "read_profile":
            return korvel.read_profile(path)
        if case == "samples":
            return profile.samples()
        if case == "samples_metadata":
            return profile.samples(metadata=True)
        return profile.query(kind="compute", group_by="tile", limit=3)
    best = None
    for _ in range(runs):
        wall, cpu = time.perf_counter(), time.process_time()
        result = call()
        figures = (time.perf_counter() - wall, time.process_time() - cpu)
        best = figures if best is None or figures < best else best
        del result
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"wall": best[0], "cpu": best[1], "peak": peak}))
""")


def command_load(command, path):
    """Best wall time of the command reading `path` and matching nothing, with its CPU time and peak RSS."""
    best = None
    peak = 0
    for _ in range(RUNS):
        wall = time.perf_counter()
        child = subprocess.Popen([command, "query", path, "--kernel", "(a kernel no profile has)"],
                                 stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - wall
        if status != 0:
            raise SystemExit(f"{command} query {path} failed")
        figures = (wall, usage.ru_utime + usage.ru_stime)
        best = figures if best is None or figures < best else best
        peak = max(peak, usage.ru_maxrss * 1024)
    return {"wall": best[0], "cpu": best[1], "peak": peak}


def python_case(case, path, runs):
    done = subprocess.run([sys.executable, "-c", CASE, case, path, str(runs)], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def show(name, figures, size):
    print(f"{name:34} {figures['wall']:8.3f} {figures['cpu']:8.3f} {figures['peak'] / 2**20:9.0f} "
          f"{figures['peak'] / size:6.2f}")


def main(paths):
    command = os.environ.get("KORVEL_PROFILE_COMMAND", "build/tools/korvel-profile")
    json_path = paths[0]
    size = os.path.getsize(json_path)
    print(f"{json_path}: {size / 2**20:.0f} MiB; best of {RUNS} (samples() of 5), each case in a fresh process")
    print(f"{'':34} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'x file':>6}")
    load = command_load(command, json_path)
    show("command load (query, no match)", load, size)
    read = python_case("read_profile", json_path, RUNS)
    show("read_profile", read, size)
    print(f"{'':34} read_profile / command load: wall {read['wall'] / load['wall']:.2f}x, "
          f"cpu {read['cpu'] / load['cpu']:.2f}x")
    for path in paths[1:]:
        show(f"command load {os.path.basename(path)}", command_load(command, path), size)
        show(f"read_profile {os.path.basename(path)}", python_case("read_profile", path, RUNS), size)
    loaded = paths[-1]  # the packed file when there is one: quicker to load for the cases below
    show("Profile.samples()", python_case("samples", loaded, 5), size)
    show("Profile.samples(metadata=True)", python_case("samples_metadata", loaded, 3), size)
    show("Profile.query()", python_case("query", loaded, 3), size)
    print("peak: of the whole process (the interpreter with pandas is about 60 MiB); x file: peak / JSON size")


if __name__ == "__main__":
    main(sys.argv[1:])
